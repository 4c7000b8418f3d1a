// common/ExchangeProfile.h - temporary MAPI profiles and the logon to another mailbox
//
// The services log on to Exchange under a temporary profile of their own: a name made
// unique per process, a profile with the Exchange message service configured for the
// home server and the mailbox's directory name, removed again when the logon is done
// with. With the service's own store they then open other users' mailboxes (or the
// public store) with administrative privilege through the store-management interface.
// The profile open flags come from the compression service's `profileflags` parameter
// (HKLM\SYSTEM\CurrentControlSet\Services\PlimServer\Parameters), whichever service
// builds the profile.
// Failures: HRESULTs of the MAPI calls; each failed profile step is traced. The mailbox
//   logon traces nothing: it says which step failed so that each caller traces it in
//   its own words. Nothing throws.
// Threads: callable from any thread; the name counter is atomic.
#pragma once

#include "platform/com/unknown.h"
#include "platform/mapi/mapi_interfaces.h"

#include <string>

inline constexpr const char* kExchangeServiceName = "MSEMS";
inline constexpr const char* kExchangeServiceDisplayName = "Microsoft Exchange";
inline constexpr ULONG kDefaultProfileConfigFlags = 0x19;
inline constexpr const char* kProfileFlagsKey =
    "SYSTEM\\CurrentControlSet\\Services\\PlimServer\\Parameters";
inline constexpr const char* kProfileFlagsValue = "profileflags";
// The mailbox logon's store open: no dialog, best access, temporary, no mail.
inline constexpr ULONG kMailboxLogonFlags = 0xB1;
inline constexpr HRESULT kMailboxStoreNotFound = static_cast<HRESULT>(0x800B0001L);

// `prefix` + "<hex>-<counter>": the counter is process-wide, the "-" keeps (0x1, 23)
// and (0x12, 3) apart. Traces "CreateTempProfileName created '%s'".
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

// Which step of the mailbox logon failed, with its result and the object that gave it.
enum class MailboxLogonStep { Arguments, QueryInterface, CreateStoreEntryID, OpenMsgStore,
                              OpenMsgStoreWarning };
struct MailboxLogonFailure {
  MailboxLogonStep step = MailboxLogonStep::Arguments;
  HRESULT result = S_OK;
  platform::com::ComPtr<IUnknown> object; // held, for its own error record
};

// Opens the mailbox `mailboxDn` (or, when it is empty, the public store) of the store
// `storeDn` through `store`'s store-management interface (use-admin-privilege and
// take-ownership, plus public for the public store). E_INVALIDARG for a missing
// session, store, store DN or output; kMailboxStoreNotFound when the session answered
// MAPI_E_NOT_FOUND; E_FAIL for any other failure, also for the warning
// MAPI_W_ERRORS_RETURNED (the store is released). `failure` tells the step.
HRESULT OpenMailboxThroughStore(LPMAPISESSION session, LPMDB store, const char* storeDn,
                                const char* mailboxDn, LPMDB* opened,
                                MailboxLogonFailure* failure);
