// webmail/service/tests/webmail_fixture.h - a back-end machine with stores, logged on
//
// OwaFixture makes a private machine root with server SRV1, the users alice, bob and
// the service's administrator svc (each with a mailbox and a profile), the public
// folders store with a folder "Shared", and the module's global session logged on as
// svc, as the start-up leaves it. Messages added to "Shared" are reached through
// Mailbox("/public/"). Every trace line (level 5) goes to a file the test can read.
#pragma once

#include "webmail/service/Msg.h"
#include "webmail/service/PnOWAServiceModule.h"

#include "common/ExecutionTrace.h"
#include "common/StoreLookup.h"

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/directory/metabase_adsi.h"
#include "platform/directory/testing/metabase_nodes.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/machine_root.h"
#include "platform/win/profile.h"
#include "platform/win/temp.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace owatest {

// A file that cannot be opened reads as empty text, so a missing trace file shows up in the
// caller's own expectation and not here.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Gives two upper-case digits for each byte, high half first: the bytes 0x0A 0xFF become "0AFF".
// The loop variable is unsigned because a byte of 0x80 or more could otherwise turn into a
// negative index.
inline std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

inline platform::mapi::MessageLayout messageLayout(const std::string& subject) {
  platform::mapi::MessageLayout layout;
  layout.subject = subject;
  return layout;
}

// An attachment of `data`, or of `generated` pattern bytes when data is empty.
inline platform::mapi::AttachmentLayout attachmentLayout(const std::string& fileName,
                                                         const std::string& longFileName,
                                                         const std::string& data,
                                                         std::uint64_t generated = 0) {
  platform::mapi::AttachmentLayout attachment;
  attachment.fileName = fileName;
  attachment.longFileName = longFileName;
  attachment.data = data;
  attachment.generatedSize = generated;
  return attachment;
}

inline platform::com::Bstr bstr(const std::string& text) {
  return platform::com::Bstr::fromUtf8(text);
}

using platform::directory::testing::addMetabaseNode;
using platform::directory::testing::setAnonymousAccount;

// A message in the inbox of `alias` with one attachment "<alias>.txt"; its tag (hex).
inline std::string inboxTag(platform::mapi::StoreBuilder& builder, const std::string& alias) {
  // The builder only plants the message. The tag is then read back through a MAPI session of the
  // user, so MAPI must be initialised and a profile named like the alias must exist before this is
  // called.
  auto inbox = builder.folder(alias, "Top of Information Store/Inbox");
  // EXPECT is used because ASSERT can only leave a function that returns void. A failed step is
  // therefore recorded and the code runs on to the next one.
  EXPECT_TRUE(inbox.ok()) << inbox.detail();
  platform::mapi::MessageLayout layout = messageLayout("for " + alias);
  layout.attachments = {attachmentLayout(alias + ".txt", "", "data of " + alias)};
  EXPECT_TRUE(builder.addMessage(inbox.value(), layout).ok());
  platform::com::ComPtr<IMAPISession> session;
  // A new session keeps this logon apart from the one the fixture holds for svc. The cast is
  // needed because the call takes a non-const string.
  EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(alias.c_str()), nullptr,
                        MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL, session.put()),
            S_OK);
  platform::com::ComPtr<IMsgStore> store;
  EXPECT_EQ(HrOpenExchangePrivateStore(session.get(), store.put()), S_OK);
  ULONG size = 0;
  LPENTRYID id = nullptr;
  EXPECT_EQ(HrMAPIFindInbox(store.get(), &size, &id), S_OK);
  ULONG type = 0;
  platform::com::ComPtr<IMAPIFolder> folder;
  EXPECT_EQ(store->OpenEntry(size, id, nullptr, 0, &type,
                             reinterpret_cast<LPUNKNOWN*>(folder.put())),
            S_OK);
  // The entry id was allocated by MAPI for the caller, and nothing needs it once the folder is
  // open.
  MAPIFreeBuffer(id);
  platform::com::ComPtr<IMAPITable> contents;
  EXPECT_EQ(folder->GetContentsTable(0, contents.put()), S_OK);
  // The macro declares a struct type of its own with the layout of SPropTagArray, which is why the
  // query below casts its address.
  SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
  LPSRowSet rows = nullptr;
  EXPECT_EQ(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                           nullptr, 0, &rows),
            S_OK);
  std::string hex;
  if (rows && rows->cRows > 0) {
    // The last row is taken as the message just added. The query asks for no restriction and no
    // sort order, so with older messages in the inbox this rests on the table listing the newest
    // one last.
    const SBinary& bin = rows->aRow[rows->cRows - 1].lpProps[0].Value.bin;
    hex = hexOf(std::string(reinterpret_cast<const char*>(bin.lpb), bin.cb));
  }
  // The rows own the bytes that bin points to, so they are freed only after hexOf has turned them
  // into text.
  if (rows)
    FreeProws(rows);
  session->Logoff(0, 0, 0);
  return hex;
}

// A private slapd with the newer directory tree: servers SRV1 and ALPHA of site Site, a mailbox for
// each user, and two entries that share the address twin@example.org.
struct OwaDirectory {
  // `backEnd`: the server the service programs run on, found by their start-up.
  explicit OwaDirectory(const std::vector<std::string>& users,
                        const std::string& backEnd = "ALPHA")
      : organisation(platform::directory::testing::DirectoryShape::NewerTree) {
    // The order follows the references: a server names its site, and a mailbox names its server.
    organisation.addSite("Site");
    organisation.addServer("Site", "SRV1");
    organisation.addServer("Site", backEnd);
    for (const std::string& alias : users)
      organisation.addMailbox("SRV1", alias);
    platform::directory::testing::SlapdOptions options;
    options.suffixes = {organisation.suffix()};
    // The twins go behind the organisation's own entries, since they refer to its Users container,
    // schema and SRV1 store.
    options.initialLdif = organisation.ldif() + twins();
    auto started = platform::directory::testing::SlapdServer::start(options);
    EXPECT_TRUE(started) << started.detail();
    if (started)
      server = std::move(started.value());
  }

  // The two entries differ in cn and legacyExchangeDN but carry the same proxyAddresses value, so
  // a search for that address matches both. The empty line after each one ends its LDIF record;
  // without it the two would run together.
  std::string twins() const {
    std::string ldif;
    for (const char* cn : {"twin1", "twin2"})
      ldif += std::string("dn: CN=") + cn + ",CN=Users," + organisation.suffix() +
              "\nobjectClass: user\nobjectClass: exchangeObject\ncn: " + cn + "\nsn: " + cn +
              "\nobjectCategory: CN=Person," + organisation.schemaNamingContext() +
              "\nlegacyExchangeDN: /o=Org/ou=Site/cn=Recipients/cn=" + cn +
              "\nproxyAddresses: SMTP:twin@example.org\nhomeMDB: " + organisation.storeDn("SRV1") +
              "\n\n";
    return ldif;
  }

  // The current machine's directory.ini: DC1 (and its global catalog) is this server.
  bool writeSettings() const {
    platform::directory::testing::DirectorySettingsLayout settings;
    settings.servers = {{"DC1", server->ldapiUri()}, {"DC1:3268", server->ldapiUri()}};
    settings.defaultServer = "DC1";
    return static_cast<bool>(platform::directory::testing::writeDirectorySettings(settings));
  }

  // The naming contexts the start-up writes into a settings file's Server section.
  void writeNamingContexts(const std::string& file) const {
    // Each call replaces one key and leaves the rest of the file alone, so the file may already
    // hold other settings.
    WritePrivateProfileStringA("Server", "schemaNamingContext",
                               organisation.schemaNamingContext().c_str(), file.c_str());
    WritePrivateProfileStringA("Server", "defaultNamingContext",
                               organisation.defaultNamingContext().c_str(), file.c_str());
  }

  // Kept after the constructor because writeNamingContexts reads the naming contexts from it.
  platform::directory::testing::DirectoryOrganisation organisation;
  // Stays null when slapd did not start; writeSettings dereferences it, so it must be set before
  // that call.
  std::unique_ptr<platform::directory::testing::SlapdServer> server;
};

// The machine root, the trace settings, MAPI, the zip library and Module() belong to the whole
// process. SetUp changes them and TearDown puts them back or shuts them down, so two tests of this
// fixture must not run at the same time in one process.
class OwaFixture : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "owa");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    // Saved before the change so that TearDown can restore it. The new root has to be in place
    // before the builder opens, because open() is given no path.
    previousRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(dir_.path());
    traceFile_ = dir_.path() + "/trace.log";
    // Tracing starts ahead of MAPI and the builder, so lines written during their start-up are in
    // the file too.
    SetTraceMode("flushed", 5, traceFile_.c_str());
    // A failed ASSERT leaves SetUp at once and gtest then skips the test body, so a test can rely
    // on every step here having worked.
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    platform::zipkit::zipProcessInit(nullptr);
    platform::zipkit::unzipProcessInit(nullptr);
    auto opened = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(opened.ok()) << opened.detail();
    builder_ = std::make_unique<platform::mapi::StoreBuilder>(std::move(opened.value()));
    ASSERT_EQ(builder_->addServer("SRV1"), S_OK);
    for (auto [alias, admin] : {std::pair{"alice", false}, std::pair{"bob", false},
                                std::pair{"svc", true}}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = alias;
      user.admin = admin;
      ASSERT_EQ(builder_->addUser(user), S_OK);
      // Profile and mailbox share the alias, which is why MAPILogonEx can be given "svc" below and
      // the bare alias in inboxTag.
      ASSERT_EQ(builder_->addProfile(alias, alias), S_OK);
    }
    ASSERT_EQ(builder_->addPublicStore(), S_OK);
    auto shared = builder_->folder("public", "IPM_SUBTREE/Shared");
    ASSERT_TRUE(shared.ok()) << shared.detail();
    shared_ = shared.value();

    // The module is one object for the whole process, so the fields set here also overwrite what
    // an earlier test left in them. The cache folder lies below the test's own folder.
    CPnOWAServiceModule& module = Module();
    module.exchangeServer = "SRV1";
    module.frontEndList = "SRV1";
    module.cacheFolder = dir_.path() + "/AttachmentCache";
    module.SetCompDbPath({});
    ASSERT_EQ(MAPILogonEx(0, const_cast<LPSTR>("svc"), nullptr,
                          MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL, session_.put()),
              S_OK);
    platform::com::ComPtr<IMsgStore> own, publicStore;
    ASSERT_EQ(HrOpenExchangePrivateStore(session_.get(), own.put()), S_OK);
    ASSERT_EQ(SecureOpenPublicStore(session_.get(), publicStore.put()), S_OK);
    // The fixture keeps the public store for itself as well, because addMessage opens "Shared"
    // through it after SetUp has ended.
    publicStore_ = publicStore;
    module.SetSession(session_, own, publicStore);
  }

  void TearDown() override {
    // The module's session goes first, then the fixture's own store, session and builder, so that
    // these MAPI pointers are dropped before MAPIUninitialize. The machine root is restored last,
    // when nothing here uses the test's root any more.
    Module().ClearSession();
    publicStore_ = nullptr;
    session_ = nullptr;
    builder_.reset();
    platform::zipkit::zipProcessEnd();
    platform::zipkit::unzipProcessEnd();
    MAPIUninitialize();
    // Tracing leaves the file before dir_ is destroyed with the fixture, since the trace file lies
    // in that folder.
    SetTraceMode("none", 3, "");
    platform::win::setMachineRoot(previousRoot_);
  }

  // A message in the public folder "Shared"; its entry id as hex text.
  std::string addMessage(const platform::mapi::MessageLayout& layout) {
    auto added = builder_->addMessage(shared_, layout);
    EXPECT_TRUE(added.ok()) << added.detail();
    platform::com::ComPtr<IMAPIFolder> root, folder;
    // This opens the public folder tree below IPM_SUBTREE, so the search names just "Shared" where
    // the builder was given "IPM_SUBTREE/Shared".
    EXPECT_EQ(HrOpenExchangePublicFolders(publicStore_.get(), root.put()), S_OK);
    ULONG size = 0;
    LPENTRYID id = nullptr;
    EXPECT_EQ(HrMAPIFindFolder(root.get(), "Shared", &size, &id), S_OK);
    ULONG type = 0;
    EXPECT_EQ(publicStore_->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS, &type,
                                      reinterpret_cast<LPUNKNOWN*>(folder.put())),
              S_OK);
    MAPIFreeBuffer(id);
    platform::com::ComPtr<IMAPITable> contents;
    EXPECT_EQ(folder->GetContentsTable(0, contents.put()), S_OK);
    // The rows follow this column order: props[0] is the entry id and props[1] the subject.
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns),
                             nullptr, nullptr, 0, &rows),
              S_OK);
    std::string hex;
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      const SPropValue* props = rows->aRow[i].lpProps;
      // A row without a subject carries an error tag in that slot, so the tag is checked before
      // the string is read. The loop does not stop at a match: when two messages have the same
      // subject, the later row wins. Tests need distinct subjects to get the right tag.
      if (props[1].ulPropTag == PR_SUBJECT && layout.subject == props[1].Value.lpszA)
        hex = hexOf(std::string(reinterpret_cast<const char*>(props[0].Value.bin.lpb),
                                props[0].Value.bin.cb));
    }
    if (rows)
      FreeProws(rows);
    EXPECT_FALSE(hex.empty()) << "message " << layout.subject << " not found";
    return hex;
  }

  // A message object with the public store and `hexTag` selected.
  platform::com::ComPtr<CMsg> openMsg(const std::string& hexTag) {
    platform::com::ComPtr<CMsg> msg(new CMsg());
    // Mailbox comes before Message because it selects the store that the tag belongs to.
    EXPECT_EQ(msg->Mailbox(0, bstr("/public/Shared")), S_OK);
    EXPECT_EQ(msg->Message(0, bstr(hexTag)), S_OK);
    return msg;
  }

  // Reads the whole file again at each call and returns all that was traced since SetUp.
  std::string traced() const { return readFile(traceFile_); }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // Declared first and so destroyed last: the builder and the MAPI pointers below are gone before
  // the folder object is.
  platform::win::TempDirectory dir_;
  std::string previousRoot_;
  std::string traceFile_;
  std::unique_ptr<platform::mapi::StoreBuilder> builder_;
  platform::mapi::ObjectId shared_ = 0;
  platform::com::ComPtr<IMAPISession> session_;
  platform::com::ComPtr<IMsgStore> publicStore_;
};

} // namespace owatest
