// platform/com/publication_impl.h - where a class's server is found, and whose it must be
//
// A server process publishes each class it offers to other processes as a small file
// <machine root>/com/classes/<account>/{CLSID} holding its pid, its Unix socket path
// (in <machine root>/com/endpoints/<account>/) and, when it listens on TCP, its address
// and port. <account> is the server's own account: the folders below `classes` and
// `endpoints` are each one account's (0755, made by root in a deployment, or by the
// account itself where it may write the parent), so no other user can plant, replace
// or remove anything in them. A client reads a class's publication only from the
// account its registration names (HKCR\AppID\{appid} "RunAs", or the account of the
// service its "LocalService" names), else from its own account's folder or root's, and
// then only a regular file of that account in a folder of that account (or root's)
// that no one else may write; the handshake then checks that the process behind the
// socket runs as that account.
// The start lock of a class is <machine root>/com/classes/{CLSID}.lock, root's (or this
// account's where it owns the folder); a client waits for it at most the start
// time-out, so no holder of it can keep clients waiting.
// Included only from platform/com (and its tests and fuzz target).
#pragma once

#include "platform/base/result.h"
#include "platform/base/unique_fd.h"
#include "platform/com/unknown.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::com::detail {

struct Publication {
  long pid = 0;
  std::string unixPath;
  std::string tcpHost;
  int tcpPort = 0;
  long ownerUid = -1; // the account that published it
};

// A publication's text: lines "pid N", "unix /path" (the rest of the line, so a path
// may hold blanks) and, optionally, "tcp HOST PORT"; lines of other words are skipped.
std::string publicationText(const Publication &publication);
// The publication a text holds (ownerUid left as it is); REGDB_E_CLASSNOTREG when the
// pid or socket path is missing or a line is malformed (a pid or port out of range, a
// relative socket path, a NUL byte).
Result<Publication> parsePublication(std::string_view text);

// The accounts a class's server may run as, from its registration.
struct ClassAccounts {
  std::vector<long> uids; // the named account alone, or this process's and root
  bool named = false;     // the registration names the account
  std::string account;    // its name as the registration gives it
  std::string service;    // the service its LocalService names, if any
};
Result<ClassAccounts> classAccounts(REFCLSID clsid);

std::string comFolder(const std::string &machineRoot);
// <machine root>/com/classes/<this process's account>/{CLSID}
std::string publicationPath(const std::string &machineRoot, REFCLSID clsid);

// The class's publication by one of the accounts of its registration;
// REGDB_E_CLASSNOTREG when none.
Result<Publication> readPublication(const std::string &machineRoot, REFCLSID clsid);
// The class's publication by account `uid` alone.
Result<Publication> readPublicationOf(const std::string &machineRoot, REFCLSID clsid, long uid);

// This account's folder below `base` (<root>/com/classes or /endpoints), made when
// missing and the parent is ours to write; refused unless it is a folder of this
// account that no one else may write.
Result<UniqueFd> openOwnFolder(const std::string &base, std::string *path = nullptr);

// Writes this process's publication of the class (a new file, never through a link,
// then renamed into place).
HRESULT writePublication(const std::string &machineRoot, REFCLSID clsid, const std::string &text);
// Removes this process's publication of the class, if it is still the published one.
void removePublication(const std::string &machineRoot, REFCLSID clsid);

// Takes the start lock of a class, waiting at most `waitMs`; false when it was not
// taken (missing and not ours to make, not root's, or held past the wait).
class StartLockFile {
public:
  StartLockFile(const std::string &machineRoot, REFCLSID clsid, DWORD waitMs);
  StartLockFile(const StartLockFile &) = delete;
  StartLockFile &operator=(const StartLockFile &) = delete;
  bool held() const { return held_; }

private:
  UniqueFd fd_; // closing it releases the lock
  bool held_ = false;
};

// Makes a folder (and its parents) with mode 0755.
HRESULT makeSharedFolder(const std::string &path);

} // namespace platform::com::detail
