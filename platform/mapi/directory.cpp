// platform/mapi/directory.cpp - the directory the address book reads: installed or the org table

#include "platform/mapi/mapi_directory.h"

#include "platform/mapi/mapi_error.h"
#include "platform/mapi/store_db_impl.h"

#include <mutex>

namespace platform::mapi {
namespace {

// The organisation table of one machine's store database.
class OrgTableDirectory final : public DirectorySource {
public:
  explicit OrgTableDirectory(std::shared_ptr<StoreDatabase> db) : db_(std::move(db)) {}

  HRESULT findByDn(const std::string& dn, DirectoryEntry* out) override {
    OrgEntry entry;
    if (HRESULT hr = db_->findOrgEntryByDn(dn, &entry); FAILED(hr))
      return hr;
    *out = toDirectory(entry);
    return S_OK;
  }

  HRESULT list(std::vector<DirectoryEntry>* out) override {
    std::vector<OrgEntry> entries;
    if (HRESULT hr = db_->listOrgEntries(&entries); FAILED(hr))
      return hr;
    // Cleared only once the query has succeeded, so a failing call leaves the caller's vector as
    // it was.
    out->clear();
    for (const OrgEntry& entry : entries)
      out->push_back(toDirectory(entry));
    return S_OK;
  }

  // Goes from the list's name to its entry, from there to the member ids and then to each member.
  // An id whose entry cannot be read is skipped, so the result may be shorter than the id list.
  HRESULT members(const std::string& listDn, std::vector<DirectoryEntry>* out) override {
    OrgEntry list;
    if (HRESULT hr = db_->findOrgEntryByDn(listDn, &list); FAILED(hr))
      return hr;
    std::vector<std::int64_t> ids;
    if (HRESULT hr = db_->orgMembers(list.id, &ids); FAILED(hr))
      return hr;
    out->clear();
    for (std::int64_t id : ids) {
      OrgEntry member;
      if (SUCCEEDED(db_->findOrgEntryById(id, &member)))
        out->push_back(toDirectory(member));
    }
    return S_OK;
  }

private:
  static DirectoryEntry toDirectory(const OrgEntry& entry) {
    DirectoryEntry out;
    out.displayType = entry.displayType;
    out.dn = entry.dn;
    out.admin = entry.admin;
    out.props = entry.props;
    return out;
  }

  std::shared_ptr<StoreDatabase> db_;
};

struct Installed {
  std::mutex mutex; // guards source
  std::shared_ptr<DirectorySource> source;
};

// Made on first use and never destroyed, so calls made while the process shuts down still find a
// live mutex.
Installed& installed() {
  static Installed* instance = new Installed;
  return *instance;
}

} // namespace

// Compares only the property id, not the type, so the 8-bit and wide tags of one property find the
// same value. The first match wins, and the pointer is good only while props is unchanged.
const PropValue* DirectoryEntry::find(ULONG tag) const {
  for (const PropValue& p : props)
    if (PROP_ID(p.tag) == PROP_ID(tag))
      return &p;
  return nullptr;
}

std::string DirectoryEntry::text(ULONG tag) const {
  const PropValue* p = find(tag);
  return p ? stringOf(*p) : std::string();
}

// Setting null makes directoryFor use the organisation table again. Callers holding the earlier
// source keep it alive through their own shared_ptr.
void setDirectorySource(std::shared_ptr<DirectorySource> source) {
  std::lock_guard lock(installed().mutex);
  installed().source = std::move(source);
}

// An installed source wins whatever the machine root is. The lock is released before the database
// is opened, and null means that it could not be opened.
std::shared_ptr<DirectorySource> directoryFor(const std::string& machineRoot) {
  {
    std::lock_guard lock(installed().mutex);
    if (installed().source)
      return installed().source;
  }
  auto db = StoreDatabase::forMachineRoot(machineRoot);
  if (!db)
    return nullptr;
  return std::make_shared<OrgTableDirectory>(db.value());
}

} // namespace platform::mapi
