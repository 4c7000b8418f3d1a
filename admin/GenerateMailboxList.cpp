// admin/GenerateMailboxList.cpp - the mailbox list of the console's mailbox screens

#include "admin/GenerateMailboxList.h"

#include "admin/VoskAdminApp.h"

#include "common/ExchangeProperty.h"
#include "common/ExecutionTrace.h"

#include <strings.h>

namespace {

// Builds a fresh mailbox list by walking the directory and carrying over the settings already
// stored for each mailbox. GenerateMailboxList loads the stored entries and starts the walk,
// FoundMailbox reads one mailbox's properties, and Merge moves the matching stored entry into the
// output or adds a new one. The output therefore follows the order of the walk, not that of the
// stored list.
constexpr ULONG kDisplayNameTag = 0x3001001Eu;
// The low 16 bits of a MAPI tag give the type: 0x0102 is binary, hence the entry id helper, while
// 0x001E in the other four is an 8-bit string.
constexpr ULONG kEntryIdTag = 0x0FFF0102u;
constexpr ULONG kHomeStoreTag = 0x8006001Eu;
constexpr ULONG kEmailAddressTag = 0x3003001Eu;
constexpr ULONG kAddressTypeTag = 0x3002001Eu;

} // namespace

GenerateMailboxListIterator::GenerateMailboxListIterator(IAddrBook* addressBook,
                                                         const SString& siteDN,
                                                         const SString& server, int scope,
                                                         ExtendedUserIdArray& stored,
                                                         ExtendedUserIdArray& output)
    : MailboxIterator(addressBook, siteDN, server, scope, false), stored_(stored),
      output_(output) {}

// Matches by address without regard to case. A stored entry keeps its options and takes only the
// new name; it is then erased, so it can be used once. An unmatched mailbox gets the default
// options.
void GenerateMailboxListIterator::Merge(ExtendedUserId found, ExtendedUserIdArray& stored,
                                        ExtendedUserIdArray& output) {
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (strcasecmp((*it)->Address.c_str(), found.Address.c_str()) != 0)
      continue;
    (*it)->SetName(found.GetName());
    output.push_back(std::move(*it));
    stored.erase(it);
    return;
  }
  found.Options = kDefaultMailboxOptions;
  output.push_back(std::make_unique<ExtendedUserId>(std::move(found)));
}

bool GenerateMailboxListIterator::FoundMailbox(const SString&, const SString&,
                                               const SString& legacyDN, LPUNKNOWN mailUser) {
  platform::com::ComPtr<IMAPIProp> entry;
  SString name, address, type, storeDN;
  ExchangeEntryId entryId;
  ExchangePropertyArray props;
  // Each helper ties one tag to one local through props, so the single Get below fills all five.
  ExchangeStringProperty nameProp(props, kDisplayNameTag, name);
  ExchangeEntryIdProperty idProp(props, kEntryIdTag, entryId);
  ExchangeStringProperty storeProp(props, kHomeStoreTag, storeDN);
  ExchangeStringProperty addressProp(props, kEmailAddressTag, address);
  ExchangeStringProperty typeProp(props, kAddressTypeTag, type);
  if (!mailUser ||
      FAILED(mailUser->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(entry.put()))) ||
      !props.Get(entry.get())) {
    Trace(1, "GenerateMailboxListIterator::FoundMailbox:Get failed for %s", legacyDN.c_str());
    // A mailbox that cannot be read is left out, with the same result as a success.
    return true;
  }
  Merge(ExtendedUserId(name, entryId, address, type, storeDN), stored_, output_);
  return true;
}

void GenerateMailboxList(ExtendedUserIdArray& output) {
  VoskAdminApp* app = AdminApp();
  if (!app)
    return;
  ExtendedUserIdArray stored;
  app->ReadMailboxList(kMailboxesSection, stored, FALSE, kDefaultMailboxOptions);
  // Reached only with an app; without one the caller's list stays untouched.
  output.clear();
  int scope = app->ReadINIInt("Settings", "AllMboxesMeansSite", 0) ? MailboxIterator::kAdminGroupScope
                                                                   : MailboxIterator::kServerScope;
  SString server = app->m_currentServer;
  SString siteDN = app->ReadINIString("Server", "SiteDN");
  GenerateMailboxListIterator walk(app->AddressBook(), siteDN, server, scope, stored, output);
  int port = app->ReadINIInt("Settings", "LDAPPort", LDAP_PORT);
  Trace(1, "LDAP port %d", port);
  // The port has to be set before the walk begins.
  walk.SetLdapPort(port);
  walk.IterateMailboxes();
  // `stored` keeps the entries no mailbox matched; they go with it.
}
