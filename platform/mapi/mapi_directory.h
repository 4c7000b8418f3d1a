// platform/mapi/mapi_directory.h - where the address book finds users and lists
//
// The address book shows the entries of a directory: mail users (with their directory
// name, home store, home MTA and SMTP address), distribution lists and their members,
// and public-folder entries. Until a directory server is plugged in, the entries come
// from the organisation table of the machine's store database, which the store fixture
// builder fills. A directory source replaces it process-wide; the store layer asks it
// for every address-book question (open, resolve, list members, logon identity).
// Failures: MAPI_E_NOT_FOUND for an unknown name; a source's own errors otherwise.
// Locking: the installed source is read under a lock; sources must be thread-safe.
#pragma once

#include "platform/mapi/mapi_defs.h"
#include "platform/mapi/prop_value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::mapi {

struct DirectoryEntry {
  ULONG displayType = DT_MAILUSER; // DT_MAILUSER, DT_DISTLIST, DT_REMOTE_MAILUSER, DT_FORUM...
  std::string dn;                  // legacy directory name, the entry's identity
  bool admin = false; // may open other users' mailboxes with administrative privilege
  // PR_DISPLAY_NAME, PR_SMTP_ADDRESS, PR_EMS_AB_HOME_MDB, PR_EMS_AB_HOME_MTA, PR_ACCOUNT,
  // and anything else the entry carries.
  std::vector<PropValue> props;

  const PropValue *find(ULONG tag) const; // by property id
  std::string text(ULONG tag) const;      // a string property, empty when missing
};

class DirectorySource {
public:
  virtual ~DirectorySource() = default;
  // The entry of a directory name (compared without regard to ASCII case).
  virtual HRESULT findByDn(const std::string &dn, DirectoryEntry *out) = 0;
  // Every entry, in a stable order.
  virtual HRESULT list(std::vector<DirectoryEntry> *out) = 0;
  // The members of a distribution list, in their order.
  virtual HRESULT members(const std::string &listDn, std::vector<DirectoryEntry> *out) = 0;
};

// Installs the process's directory source (nullptr restores the organisation table of
// each machine's store database). Thread-safe.
void setDirectorySource(std::shared_ptr<DirectorySource> source);

// The source in force for the machine root given (the installed one, or that
// machine's organisation table).
std::shared_ptr<DirectorySource> directoryFor(const std::string &machineRoot);

} // namespace platform::mapi
