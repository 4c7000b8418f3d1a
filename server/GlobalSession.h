// server/GlobalSession.h - the service's MAPI profile and its one global session
//
// The service reaches the stores through one MAPI session logged on under a temporary
// profile that it builds from the server section of BxSettings.qarv: home server, and
// the service mailbox's directory name. A temporary profile is removed when its logon
// fails and when the session goes, unless the service parameters keep it
// (`inhibitdeleteprofile`) or name a profile of the administrator's own (`profile`),
// which is never created or removed. Temporary names are "Bx_<tag>_<hex>-<counter>":
// the separator keeps two names apart whatever their numbers.
// Failures: HRESULTs of the MAPI calls; every failed step is traced with the text the
// service uses. Nothing throws.
// Locking: mutex_ guards the session pointer and the profile name; MAPI calls that
// replace the session are made under it, so the controller and the run thread never
// create or drop it at the same moment. Blocks while another thread holds it.
#pragma once

#include "common/FolderIteratorDirectory.h"

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <mutex>
#include <string>

inline constexpr const char* kServerKey = "Server";
inline constexpr const char* kSiteDnKey = "SiteDN";
inline constexpr const char* kMailboxDnKey = "Mailbox DN";
inline constexpr const char* kMailboxNameKey = "Mailbox Name";
inline constexpr const char* kGlobalProfileTag = "Global";
inline constexpr const char* kCompressionProfileTag = "Compression";
inline constexpr const char* kExchangeServiceName = "MSEMS";
inline constexpr const char* kExchangeServiceDisplayName = "Microsoft Exchange";
inline constexpr ULONG kDefaultProfileConfigFlags = 0x19;
inline constexpr ULONG kGlobalLogonFlags = 0x18022; // NT service, no mail, extended, new session

// The server identity of section [Server] (each value at most 256 characters).
struct ServerIdentity {
  std::string server;
  std::string siteDn;
  std::string mailboxDn;
  std::string mailboxName;
  // `Mailbox DN` without its first n characters, n the length of `SiteDN`.
  std::string CommonName() const;
  // `SiteDN` + the common name.
  std::string FullMailboxDn() const;
};

ServerIdentity ReadServerIdentity(const std::string& settingsFile);

// "Bx_<tag>_" prefix + "<hex>-<counter>"; the counter is process-wide.
std::string CreateTempProfileName(const std::string& prefix);

namespace VoskCommon {
// A profile with the Exchange message service configured for the server and mailbox;
// the profile is deleted again after any failure from its creation on.
HRESULT CreateExchangeProfile(const std::string& profileName, const std::string& server,
                              const std::string& siteDn, const std::string& commonName,
                              const std::string& mailboxDn);
} // namespace VoskCommon

HRESULT Vosk_CreateMailboxAgentProfile(const std::string& profileName, const std::string& server,
                                       const std::string& siteDn, const std::string& commonName,
                                       const std::string& mailboxDn);
// 0 or the error of the deletion.
HRESULT Vosk_RemoveProfile(const std::string& profileName);

// Opens the mailbox `mailboxDn` (or, when it is empty, the public store) of the store
// `storeDn` through `store`'s store-management interface. E_INVALIDARG for missing
// arguments, 0x800B0001 when the store is not found, otherwise E_FAIL for a failure;
// each failed step is traced with its code and the MAPI result text.
HRESULT Qarv_HrMailboxLogon(LPMAPISESSION session, LPMDB store, const char* storeDn,
                            const char* mailboxDn, LPMDB* opened);

class GlobalSession {
public:
  explicit GlobalSession(std::string settingsFile);
  GlobalSession(const GlobalSession&) = delete;
  GlobalSession& operator=(const GlobalSession&) = delete;
  // Logs off and removes the temporary profile.
  ~GlobalSession();

  // A new logged-on session under a new temporary profile tagged `tag` (or the user's
  // profile). `created` is set to 0 when the profile could not be made, 1 when it was.
  // The name used goes to `profileName`. Null on failure.
  platform::com::ComPtr<IMAPISession> CreateGlobalSession(int* created, const std::string& tag,
                                                          std::string* profileName);
  // Removes `profileName` unless the parameters keep it.
  void DeleteGlobalSession(const std::string& profileName);
  // 1 when the global session opens its default store (making the session first when
  // there is none; one log-off and log-on when `retry`), else 0.
  int TestGlobalSession(int retry);
  int TryLogoffLogon();

  // Makes the global session (its profile tagged `tag`: "Global" at start-up,
  // "Compression" by a run); false when none could be made (`created` then tells a
  // failed profile from a failed logon).
  bool Start(int* created, const std::string& tag = kGlobalProfileTag);
  // Logs off, releases the session and removes its profile.
  void End();
  bool HasSession();
  // The global session, with a reference of the caller's own; null when there is none.
  platform::com::ComPtr<IMAPISession> Session();
  std::string ProfileName();

private:
  int testLocked(int retry);
  int tryLogoffLogonLocked();
  void dropLocked();

  std::string settingsFile_;
  std::mutex mutex_; // guards session_ and profileName_
  platform::com::ComPtr<IMAPISession> session_;
  std::string profileName_;
};
