// platform/mapi/tests/session_test.cpp - profiles, logon, the session's tables and entries

#include "mapi_test_support.h"

#include "platform/mapi/store_impl.h"

#include "platform/win/path.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::mapi::testing {
namespace {

// Drives the MAPI entry points from profile to address book against the organization that
// OrgFixture sets up. makeProfile builds a profile in the order the interfaces demand: create it,
// add the service, find that service's UID in a table, then configure it. Tests log on through
// such a profile, or one named after a user, and reach stores, messages, profile sections and
// names through the session. Checks cover both results and errors, and the test with two machines
// also reads each machine's database directly to see where data landed.
class SessionTest : public OrgFixture {
protected:
  // A profile made the way the services make theirs: MSEMS with server and "=" + DN.
  HRESULT makeProfile(const char* name, const std::string& server, const std::string& mailbox) {
    // Each step needs the one before it, since the service interface is opened by the profile's
    // name. A failure returns at once and leaves what was already made in place.
    ComPtr<IProfAdmin> admin;
    if (HRESULT hr = MAPIAdminProfiles(0, admin.put()); FAILED(hr))
      return hr;
    if (HRESULT hr = admin->CreateProfile(const_cast<LPSTR>(name), nullptr, 0, 0); FAILED(hr))
      return hr;
    ComPtr<IMsgServiceAdmin> services;
    if (HRESULT hr = admin->AdminServices(const_cast<LPSTR>(name), nullptr, 0, 0, services.put());
        FAILED(hr))
      return hr;
    // This call does not hand back the new service's UID, so it has to be looked up in the service
    // table below.
    if (HRESULT hr = services->CreateMsgService(const_cast<LPSTR>("MSEMS"),
                                                const_cast<LPSTR>("Microsoft Exchange"), 0, 0);
        FAILED(hr))
      return hr;
    ComPtr<IMAPITable> table;
    if (HRESULT hr = services->GetMsgServiceTable(0, table.put()); FAILED(hr))
      return hr;
    SPropValue msems{PR_SERVICE_NAME, 0, {}};
    msems.Value.lpszA = const_cast<LPSTR>("MSEMS");
    SRestriction match{};
    match.rt = RES_CONTENT;
    match.res.resContent = {FL_FULLSTRING, PR_SERVICE_NAME, &msems};
    // The column order fixes the positions in each row: lpProps[0] is the name and lpProps[1] the
    // UID that the configure call needs.
    SizedSPropTagArray(2, columns) = {2, {PR_SERVICE_NAME, PR_SERVICE_UID}};
    LPSRowSet rows = nullptr;
    if (HRESULT hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), &match,
                                    nullptr, 0, &rows);
        FAILED(hr))
      return hr;
    EXPECT_EQ(rows->cRows, 1u);
    // The property below points into this string's buffer, so it must live until
    // ConfigureMsgService has returned.
    std::string value = "=" + mailbox;
    SPropValue props[4] = {{PR_PROFILE_UNRESOLVED_SERVER, 0, {}},
                           {PR_PROFILE_UNRESOLVED_NAME, 0, {}},
                           {PR_PROFILE_OPEN_FLAGS, 0, {}},
                           {PR_CONVERSION_PROHIBITED, 0, {}}};
    props[0].Value.lpszA = const_cast<LPSTR>(server.c_str());
    props[1].Value.lpszA = value.data();
    props[2].Value.l = 0x19;
    props[3].Value.b = TRUE;
    // The UID lies inside the row set, so the rows are freed after this call and the result is
    // held until then.
    HRESULT hr = services->ConfigureMsgService(
        reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[1].Value.bin.lpb), 0, 0, 4, props);
    FreeProws(rows);
    return hr;
  }
};

TEST_F(SessionTest, ProfilesAreCreatedConfiguredAndDeleted) {
  ASSERT_EQ(makeProfile("Bx_Global_1", "SRV1", builder_->userDn("svc")), S_OK);
  ComPtr<IProfAdmin> admin;
  ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
  // The name differs from the existing profile's in case alone and is refused as already taken.
  EXPECT_EQ(admin->CreateProfile(const_cast<LPSTR>("bx_global_1"), nullptr, 0, 0), MAPI_E_NO_ACCESS)
      << "names ignore case";
  ComPtr<IMsgServiceAdmin> services;
  ASSERT_EQ(admin->AdminServices(const_cast<LPSTR>("Bx_Global_1"), nullptr, 0, 0, services.put()),
            S_OK);
  // The service name is looked up when it is added, so an unknown one fails here and not at logon.
  EXPECT_EQ(services->CreateMsgService(const_cast<LPSTR>("MSPST MS"), nullptr, 0, 0), MAPI_E_NOT_FOUND);
  ComPtr<IMAPISession> session;
  ASSERT_EQ(MAPILogonEx(0, const_cast<LPSTR>("Bx_Global_1"), const_cast<LPSTR>(""),
                        MAPI_NT_SERVICE | MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_NEW_SESSION,
                        session.put()),
            S_OK);
  ComPtr<IMAPITable> profiles;
  ASSERT_EQ(admin->GetProfileTable(0, profiles.put()), S_OK);
  auto rows = allRows(profiles.get(), {PR_DISPLAY_NAME});
  // Searches for the name instead of counting rows, because the table may list other profiles too.
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const auto& row) { return stringOf(row[0]) == "Bx_Global_1"; }));
  ASSERT_EQ(admin->DeleteProfile(const_cast<LPSTR>("Bx_Global_1"), 0), S_OK);
  // The second delete shows that the first took effect and that a missing profile is reported as
  // an error.
  EXPECT_EQ(admin->DeleteProfile(const_cast<LPSTR>("Bx_Global_1"), 0), MAPI_E_NOT_FOUND);
  ComPtr<IMAPISession> gone;
  EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>("Bx_Global_1"), nullptr, MAPI_EXTENDED, gone.put()),
            MAPI_E_LOGON_FAILED);
}

// A service removes the profile it made while its session is still logged on and goes
// on working with that session: stores open, messages are written and read back, other
// mailboxes open through the store-management interface, and the session logs off.
TEST_F(SessionTest, ASessionOutlivesItsDeletedProfile) {
  ASSERT_EQ(makeProfile("Bx_Compression_1", "SRV1", builder_->userDn("svc")), S_OK);
  // The session must exist before the profile is deleted, since a logon by that name fails
  // afterwards.
  ComPtr<IMAPISession> session = logon("Bx_Compression_1");
  ASSERT_TRUE(session);
  ComPtr<IProfAdmin> admin;
  ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
  ASSERT_EQ(admin->DeleteProfile(const_cast<LPSTR>("Bx_Compression_1"), 0), S_OK);
  ComPtr<IMAPISession> again;
  EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>("Bx_Compression_1"), nullptr, MAPI_EXTENDED,
                        again.put()),
            MAPI_E_LOGON_FAILED)
      << "the name is gone for new logons";

  ComPtr<IMAPITable> stores;
  ASSERT_EQ(session->GetMsgStoresTable(0, stores.put()), S_OK);
  EXPECT_EQ(allRows(stores.get(), {PR_DISPLAY_NAME}).size(), 2u);
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  ASSERT_EQ(HrMAPIFindDefaultMsgStore(session.get(), &cb, &id), S_OK);
  ComPtr<IMsgStore> own;
  // This check does not stop the test, so the entry id is freed on the next line even when the
  // open fails. The assertion on the pointer after that ends the test if there is no store.
  EXPECT_EQ(session->OpenMsgStore(0, cb, id, nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, own.put()),
            S_OK);
  MAPIFreeBuffer(id);
  ASSERT_TRUE(own);

  // Write into bob's mailbox through the admin's store, then read it back there and
  // through bob's own session.
  ComPtr<IExchangeManageStore> manage;
  ASSERT_EQ(own->QueryInterface(IID_IExchangeManageStore, manage.putVoid()), S_OK);
  // The call wants the directory name of the server's private database, so that part is appended
  // to the server's own name.
  std::string server = builder_->serverDn("SRV1") + "/cn=Microsoft Private MDB";
  std::string bobDn = builder_->userDn("bob");
  LPENTRYID bobId = nullptr;
  // The session belongs to svc, and the flag asks for an entry id that opens bob's mailbox with
  // administrator rights.
  ASSERT_EQ(manage->CreateStoreEntryID(server.data(), bobDn.data(), OPENSTORE_USE_ADMIN_PRIVILEGE,
                                       &cb, &bobId),
            S_OK);
  ComPtr<IMsgStore> bobStore;
  // As with the service's own store, the id is freed before the test may stop.
  EXPECT_EQ(session->OpenMsgStore(0, cb, bobId, nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS,
                                  bobStore.put()),
            S_OK);
  MAPIFreeBuffer(bobId);
  ASSERT_TRUE(bobStore);
  const std::string data(5000, 'q');
  {
    // The braces release the folder, message and attachment before reading starts, so the check
    // below works from what was saved and not from objects still open.
    ComPtr<IMAPIFolder> folder = inbox(bobStore.get());
    ASSERT_TRUE(folder);
    ComPtr<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, message.put()), S_OK);
    ASSERT_EQ(setText(message.get(), PR_SUBJECT, "after the profile"), S_OK);
    ULONG num = 0;
    ComPtr<IAttach> attach;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
    ASSERT_EQ(setLong(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
    ASSERT_EQ(writeAttachmentData(attach.get(), data), S_OK);
    // The attachment is saved before its message: its own save puts it into the message, and the
    // message's save then writes both to the store.
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
  }
  // Returns the data of the first attachment on the message with the known subject. A missing
  // message gives "<no message>" and an attachment that won't open gives an empty string, so a
  // failed comparison tells the two apart.
  auto firstAttachment = [&](IMsgStore* store) {
    ComPtr<IMAPIFolder> folder = inbox(store);
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(folder->GetContentsTable(0, contents.put()), S_OK);
    auto rows = allRows(contents.get(), {PR_ENTRYID, PR_SUBJECT});
    for (const auto& row : rows) {
      if (stringOf(row[1]) != "after the profile")
        continue;
      ComPtr<IMessage> message;
      ULONG type = 0;
      EXPECT_EQ(folder->OpenEntry(static_cast<ULONG>(row[0].bytes.size()),
                                  reinterpret_cast<LPENTRYID>(const_cast<char*>(row[0].bytes.data())),
                                  nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(message.put())),
                S_OK);
      ComPtr<IAttach> attach;
      // Opens attachment number 0, the number expected for the one attachment the message was
      // given.
      EXPECT_EQ(message->OpenAttach(0, nullptr, 0, attach.put()), S_OK);
      return attach ? attachmentData(attach.get()) : std::string();
    }
    return std::string("<no message>");
  };
  EXPECT_EQ(firstAttachment(bobStore.get()), data);
  // Bob logs on through a profile of his own, so this reading does not depend on the
  // administrator's session or its store objects.
  ComPtr<IMAPISession> bob = logon("bob");
  ComPtr<IMsgStore> bobsOwn = privateStore(bob.get());
  ASSERT_TRUE(bobsOwn);
  EXPECT_EQ(firstAttachment(bobsOwn.get()), data);

  ComPtr<IProfSect> global;
  ASSERT_EQ(session->OpenProfileSection(reinterpret_cast<LPMAPIUID>(
                                            const_cast<char*>(pbGlobalProfileSectionGuid)),
                                        nullptr, 0, global.put()),
            S_OK);
  // The open session still answers with the name of its deleted profile.
  EXPECT_EQ(textProp(global.get(), PR_PROFILE_NAME), "Bx_Compression_1");
  // The stores and the management interface are released before the session logs off, so none of
  // them outlives it.
  bobStore.reset();
  manage.reset();
  own.reset();
  EXPECT_EQ(session->Logoff(0, 0, 0), S_OK);
}

TEST_F(SessionTest, LogonFailures) {
  // Creating and configuring succeed although the server does not exist; the name is checked at
  // logon. The same holds for the unknown mailbox below.
  ASSERT_EQ(makeProfile("unknown server", "NOSUCH", builder_->userDn("alice")), S_OK);
  ASSERT_EQ(makeProfile("unknown mailbox", "SRV1", builder_->userDn("nobody")), S_OK);
  ComPtr<IProfAdmin> admin;
  ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
  // This profile has no message service, so a logon finds nothing that names a server or a
  // mailbox.
  ASSERT_EQ(admin->CreateProfile(const_cast<LPSTR>("empty"), nullptr, 0, 0), S_OK);
  struct Case {
    const char* profile;
    // An unreachable server has its own error, while a missing profile, an unknown mailbox and an
    // empty profile share the general logon failure.
    HRESULT want;
  } cases[] = {{"no such profile", MAPI_E_LOGON_FAILED},
               {"unknown server", MAPI_E_NETWORK_ERROR},
               {"unknown mailbox", MAPI_E_LOGON_FAILED},
               {"empty", MAPI_E_LOGON_FAILED}};
  for (const Case& c : cases) {
    ComPtr<IMAPISession> session;
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(c.profile), nullptr, MAPI_EXTENDED, session.put()),
              c.want)
        << c.profile;
  }
  // Undoes the initialization the test started with, so a logon must now be refused before the
  // profile is considered.
  MAPIUninitialize();
  ComPtr<IMAPISession> session;
  EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>("alice"), nullptr, MAPI_EXTENDED, session.put()),
            MAPI_E_NOT_INITIALIZED);
  // Restores the initialized state, so the fixture's clean-up and later tests find MAPI as they
  // expect it.
  MAPIInitialize(nullptr);
}

// The network map of a test, named by NETWORK_MAP while it lives.
class NetworkMapFile {
public:
  NetworkMapFile(const std::string& path, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the map is reloaded. The variable is set before the reload too, so that the reload
    // finds the new file.
    std::ofstream(path) << text;
    ::setenv(win::kNetworkMapVariable, path.c_str(), 1);
    win::reloadNetworkMap();
  }
  ~NetworkMapFile() {
    ::unsetenv(win::kNetworkMapVariable);
    // Reloading after the variable is removed keeps this map from reaching the next test.
    win::reloadNetworkMap();
  }
};

// A front end keeps its own profiles; one naming a home server that is another machine of
// the network map works on that machine's stores, which this machine's database lacks.
TEST_F(SessionTest, AProfileWhoseHomeIsAnotherMachineUsesThatMachinesStores) {
  // The fixture's machine plays the back end that holds the stores. Its root is saved now because
  // the next line makes another machine the current one.
  const std::string back = machine_->root();
  // Held by pointer so that the test can end the front end's life early and return to the back
  // end.
  std::unique_ptr<win::testing::TempMachine> front = std::make_unique<win::testing::TempMachine>();
  const std::string frontRoot = front->root();
  const std::string bare = front->path("bare");
  ASSERT_TRUE(std::filesystem::create_directories(bare));
  // SRV1 and OTHER lead to the same root, so OTHER reaches a working machine that has no server of
  // that name. BARE is an empty directory, and FRONT is the current machine itself.
  NetworkMapFile map(front->path("network.map"), "SRV1=" + back + "\nOTHER=" + back +
                                                     "\nBARE=" + bare + "\nFRONT=" + frontRoot +
                                                     "\n");
  ASSERT_EQ(makeProfile("alice at the front", "SRV1", builder_->userDn("alice")), S_OK);
  ASSERT_EQ(makeProfile("not served there", "OTHER", builder_->userDn("alice")), S_OK);
  ASSERT_EQ(makeProfile("no stores there", "BARE", builder_->userDn("alice")), S_OK);
  ASSERT_EQ(makeProfile("the front itself", "FRONT", builder_->userDn("alice")), S_OK);
  // The three fail for different reasons but report the same error: no such server on that
  // machine, no stores there at all, and a home on the front end, which holds none.
  for (const char* profile : {"not served there", "no stores there", "the front itself"}) {
    ComPtr<IMAPISession> session;
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(profile), nullptr, MAPI_EXTENDED, session.put()),
              MAPI_E_NETWORK_ERROR)
        << profile;
  }
  EXPECT_FALSE(std::filesystem::exists(bare + "/mapi")) << "another machine's stores are never made";

  {
    // The block ends the session before the databases are inspected and the front end is taken
    // away.
    ComPtr<IMAPISession> session = logon("alice at the front");
    ASSERT_TRUE(session);
    ComPtr<IMAPITable> stores;
    ASSERT_EQ(session->GetMsgStoresTable(0, stores.put()), S_OK);
    auto rows = allRows(stores.get(), {PR_DISPLAY_NAME});
    ASSERT_EQ(rows.size(), 2u);
    // The session runs on the front end, yet the mailbox name comes from the back end's directory.
    EXPECT_EQ(stringOf(rows[0][0]), "Mailbox - Alice Able");
    ComPtr<IMsgStore> own = privateStore(session.get());
    ASSERT_TRUE(own);
    ComPtr<IMAPIFolder> folder = inbox(own.get());
    ASSERT_TRUE(folder);
    ComPtr<IMessage> message;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, message.put()), S_OK);
    ASSERT_EQ(setText(message.get(), PR_SUBJECT, "written at the front"), S_OK);
    ASSERT_EQ(message->SaveChanges(0), S_OK);
    // The profile's sections are the front end's.
    ComPtr<IProfSect> global;
    ASSERT_EQ(session->OpenProfileSection(reinterpret_cast<LPMAPIUID>(
                                              const_cast<char*>(pbGlobalProfileSectionGuid)),
                                          nullptr, 0, global.put()),
              S_OK);
    EXPECT_EQ(textProp(global.get(), PR_PROFILE_NAME), "alice at the front");
    // The profile keeps the server name it was given, not the root that the network map gives for
    // it.
    EXPECT_EQ(textProp(global.get(), PR_PROFILE_HOME_SERVER), "SRV1");
    ComPtr<IMsgServiceAdmin> services;
    ASSERT_EQ(session->AdminServices(0, services.put()), S_OK);
    ComPtr<IMAPITable> table;
    ASSERT_EQ(services->GetMsgServiceTable(0, table.put()), S_OK);
    EXPECT_EQ(allRows(table.get(), {PR_SERVICE_NAME}).size(), 1u);
  }
  // The flag serves twice: the front end must have the profile and an empty server list, and the
  // back end must have no such profile and at least one server.
  for (const auto& [root, has] : {std::pair{frontRoot, true}, std::pair{back, false}}) {
    auto db = StoreDatabase::forMachineRoot(root);
    ASSERT_TRUE(db.ok()) << db.detail();
    bool exists = false;
    ASSERT_EQ(db.value()->profileExists("alice at the front", &exists, nullptr), S_OK);
    EXPECT_EQ(exists, has) << root;
    std::vector<std::pair<std::string, std::string>> servers;
    ASSERT_EQ(db.value()->listServers(&servers), S_OK);
    EXPECT_EQ(servers.empty(), has) << root << ": the front end holds no stores";
  }
  front.reset(); // the back end is the current machine again
  // This logon goes to the back end without the map's detour, so finding the message proves that
  // it was written into the back end's database.
  ComPtr<IMAPISession> there = logon("alice");
  ComPtr<IMsgStore> store = privateStore(there.get());
  ASSERT_TRUE(store);
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(inbox(store.get())->GetContentsTable(0, contents.put()), S_OK);
  auto messages = allRows(contents.get(), {PR_SUBJECT});
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const auto& row) { return stringOf(row[0]) == "written at the front"; }));
}

TEST_F(SessionTest, StoresTableIdentityAndStatus) {
  ComPtr<IMAPISession> session = logon("alice");
  ComPtr<IMAPITable> stores;
  ASSERT_EQ(session->GetMsgStoresTable(0, stores.put()), S_OK);
  // The rows are read by column number from here on, in this order, with the mailbox first and the
  // public folders second.
  auto rows = allRows(stores.get(), {PR_DISPLAY_NAME, PR_DEFAULT_STORE, PR_MDB_PROVIDER, PR_ENTRYID});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(stringOf(rows[0][0]), "Mailbox - Alice Able");
  EXPECT_EQ(rows[0][1].integer, 1);
  // The length of 16 is given because a GUID is raw bytes and may contain a zero, which would cut
  // a C string short.
  EXPECT_EQ(rows[0][2].bytes, std::string(pbExchangeProviderPrimaryUserGuid, 16));
  EXPECT_EQ(stringOf(rows[1][0]), "Public Folders");
  EXPECT_EQ(rows[1][2].bytes, std::string(pbExchangeProviderPublicGuid, 16));
  // The default store by the helper routine, and the session's identity.
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  ASSERT_EQ(HrMAPIFindDefaultMsgStore(session.get(), &cb, &id), S_OK);
  // The helper must return the same bytes that the table lists for the first row, not just an id
  // that opens the same store.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), cb), rows[0][3].bytes);
  MAPIFreeBuffer(id);
  // The two variables are used again for a new buffer, which is why the earlier id had to be freed
  // first.
  ASSERT_EQ(session->QueryIdentity(&cb, &id), S_OK);
  ULONG type = 0;
  ComPtr<IMailUser> me;
  ASSERT_EQ(session->OpenEntry(cb, id, nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(me.put())), S_OK);
  MAPIFreeBuffer(id);
  EXPECT_EQ(type, MAPI_MAILUSER);
  EXPECT_EQ(textProp(me.get(), PR_EMAIL_ADDRESS), builder_->userDn("alice"));
  EXPECT_EQ(textProp(me.get(), PR_EMS_AB_HOME_MTA), builder_->serverDn("SRV1") + "/cn=Microsoft MTA");
  ComPtr<IMAPIProp> sessionObject;
  ASSERT_EQ(HrOpenSessionObject(session.get(), sessionObject.put()), S_OK);
  EXPECT_EQ(textProp(sessionObject.get(), PR_DISPLAY_NAME), "Alice Able");
  ComPtr<IMAPITable> status;
  ASSERT_EQ(session->GetStatusTable(0, status.put()), S_OK);
  auto statusRows = allRows(status.get(), {PR_RESOURCE_TYPE, PR_STATUS_CODE, PR_PROVIDER_DLL_NAME});
  // Some row must show a transport that is available; where it stands in the table does not
  // matter.
  EXPECT_TRUE(std::any_of(statusRows.begin(), statusRows.end(), [](const auto& row) {
    return row[0].integer == MAPI_TRANSPORT_PROVIDER && row[1].integer == STATUS_AVAILABLE;
  }));
  ComPtr<IProfSect> global;
  ASSERT_EQ(session->OpenProfileSection(reinterpret_cast<LPMAPIUID>(
                                            const_cast<char*>(pbGlobalProfileSectionGuid)),
                                        nullptr, 0, global.put()),
            S_OK);
  EXPECT_EQ(textProp(global.get(), PR_PROFILE_NAME), "alice");
}

TEST_F(SessionTest, StoreEntryIdsFromNamesAndCompareEntryIDs) {
  ComPtr<IMAPISession> session = logon("alice");
  ComPtr<IMsgStore> store = privateStore(session.get());
  ComPtr<IExchangeManageStore> manage;
  ASSERT_EQ(store->QueryInterface(IID_IExchangeManageStore, manage.putVoid()), S_OK);
  // By COM's identity rule, asking one object for IUnknown through two of its interfaces gives the
  // same pointer, so comparing the pointers shows that the store and its management interface are
  // one object.
  ComPtr<IUnknown> a, b;
  ASSERT_EQ(store->QueryInterface(IID_IUnknown, a.putVoid()), S_OK);
  ASSERT_EQ(manage->QueryInterface(IID_IUnknown, b.putVoid()), S_OK);
  EXPECT_EQ(a.get(), b.get()) << "one object";
  std::string server = builder_->serverDn("SRV1") + "/cn=Microsoft Private MDB";
  std::string own = builder_->userDn("alice");
  ULONG cb = 0;
  LPENTRYID byName = nullptr;
  ASSERT_EQ(manage->CreateStoreEntryID(server.data(), own.data(), 0, &cb, &byName), S_OK);
  LPSPropValue byGuid = nullptr;
  ASSERT_EQ(HrGetOneProp(store.get(), PR_ENTRYID, &byGuid), S_OK);
  ULONG same = 0;
  // One id is made from directory names and the other is the store's own. They may differ in form,
  // so the session is asked whether they mean the same store instead of comparing bytes.
  ASSERT_EQ(session->CompareEntryIDs(cb, byName, byGuid->Value.bin.cb,
                                     reinterpret_cast<LPENTRYID>(byGuid->Value.bin.lpb), 0, &same),
            S_OK);
  EXPECT_TRUE(same);
  MAPIFreeBuffer(byGuid);
  MAPIFreeBuffer(byName);
  // A mailbox name is required here; null is refused rather than taken as the caller's own
  // mailbox.
  EXPECT_EQ(manage->CreateStoreEntryID(server.data(), nullptr, 0, &cb, &byName),
            MAPI_E_INVALID_PARAMETER);
  BYTE junk[10] = {0};
  ComPtr<IMsgStore> bad;
  EXPECT_EQ(session->OpenMsgStore(0, sizeof junk, reinterpret_cast<LPENTRYID>(junk), nullptr, 0,
                                  bad.put()),
            MAPI_E_INVALID_ENTRYID);
}

// Adds nothing to the fixture; it gives the address book tests a suite name of their own.
class AddressBookTest : public OrgFixture {};

TEST_F(AddressBookTest, ResolvesNamesAddressesAndListsAndTellsOutsiders) {
  ComPtr<IMAPISession> session = logon("alice");
  ComPtr<IAddrBook> book;
  ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
  // The inputs cover a display name, an SMTP address, a list, an outside address, an exact
  // directory name and a name nobody has. The fifth is a placeholder that is replaced below.
  const char* inputs[] = {"Bob Baker", "carol@example.test", "team", "out@else.test", "=" , "Nobody"};
  std::string exactName = "=" + builder_->userDn("svc");
  // The array keeps a pointer into exactName, so that string has to live as long as the inputs are
  // in use.
  inputs[4] = exactName.c_str();
  LPADRLIST list = nullptr;
  // The list is one block, but each entry's properties are allocated separately because resolving
  // may replace them one entry at a time. FreePadrlist releases both; MAPIFreeBuffer on the list
  // alone would leave the properties behind.
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(6)), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 6;
  for (int i = 0; i < 6; ++i) {
    ULONG count = 0;
    LPSPropValue props = nullptr;
    ASSERT_EQ(allocateProps({makeString(PR_DISPLAY_NAME, inputs[i]), makeLong(PR_RECIPIENT_TYPE, MAPI_TO)},
                            &count, &props),
              S_OK);
    list->aEntries[i] = {0, count, props};
  }
  // One unresolved name makes the whole call return an error, yet the other five entries are still
  // filled in, as the checks below show.
  EXPECT_EQ(book->ResolveName(0, 0, nullptr, list), MAPI_E_NOT_FOUND) << "Nobody stays unresolved";
  // Gives a property as text: decimal digits for a long, the raw bytes for a binary, and otherwise
  // the 8-bit string. It reads the list itself, so it must not be called after the list is freed.
  auto value = [&](int i, ULONG tag) -> std::string {
    LPSPropValue p = PpropFindProp(list->aEntries[i].rgPropVals, list->aEntries[i].cValues, tag);
    if (!p)
      return "<none>";
    if (PROP_TYPE(p->ulPropTag) == PT_LONG)
      return std::to_string(p->Value.l);
    return PROP_TYPE(p->ulPropTag) == PT_BINARY
               ? std::string(reinterpret_cast<char*>(p->Value.bin.lpb), p->Value.bin.cb)
               : std::string(p->Value.lpszA);
  };
  EXPECT_EQ(value(0, PR_EMAIL_ADDRESS), builder_->userDn("bob"));
  EXPECT_EQ(value(1, PR_DISPLAY_NAME), "Carol Cole");
  EXPECT_EQ(value(2, PR_OBJECT_TYPE), std::to_string(MAPI_DISTLIST));
  // An address outside the organization still resolves, but it keeps the SMTP type instead of
  // becoming a directory entry.
  EXPECT_EQ(value(3, PR_ADDRTYPE), "SMTP");
  EXPECT_EQ(value(4, PR_DISPLAY_NAME), "Service Account");
  // The absence of an entry id is what marks an entry as unresolved.
  EXPECT_EQ(value(5, PR_ENTRYID), "<none>");
  EXPECT_EQ(value(0, PR_RECIPIENT_TYPE), std::to_string(MAPI_TO)) << "other values kept";
  // The list's members, and entry id comparison.
  std::string listId = value(2, PR_ENTRYID);
  ULONG type = 0;
  ComPtr<IDistList> team;
  ASSERT_EQ(book->OpenEntry(static_cast<ULONG>(listId.size()),
                            reinterpret_cast<LPENTRYID>(listId.data()), nullptr, 0, &type,
                            reinterpret_cast<LPUNKNOWN*>(team.put())),
            S_OK);
  ComPtr<IMAPITable> members;
  ASSERT_EQ(team->GetContentsTable(0, members.put()), S_OK);
  auto rows = allRows(members.get(), {PR_DISPLAY_NAME, PR_ENTRYID});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(stringOf(rows[0][0]), "Bob Baker");
  ULONG same = 0;
  std::string bobId = value(0, PR_ENTRYID);
  // Builds an id for bob by hand from his case-folded directory name, so that it can differ from
  // the resolved id in case alone.
  std::string upper = makeDirectoryEntryId({DT_MAILUSER, foldAscii(builder_->userDn("bob"))});
  ASSERT_EQ(book->CompareEntryIDs(static_cast<ULONG>(bobId.size()), reinterpret_cast<LPENTRYID>(bobId.data()),
                                  static_cast<ULONG>(upper.size()), reinterpret_cast<LPENTRYID>(upper.data()),
                                  0, &same),
            S_OK);
  EXPECT_TRUE(same) << "directory names compare without case";
  // Copied out before the list is freed, for the comparison near the end of the test.
  std::string carolId = value(1, PR_ENTRYID);
  FreePadrlist(list);
  // Ambiguous names.
  LPADRLIST two = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&two)), S_OK);
  two->cEntries = 1;
  ULONG count = 0;
  LPSPropValue props = nullptr;
  ASSERT_EQ(allocateProps({makeString(PR_DISPLAY_NAME, "C")}, &count, &props), S_OK);
  two->aEntries[0] = {0, count, props};
  // The added user makes "C" fit both Carol Cole and Chris Cane. The address book is already open
  // at this point, so the lookup has to see users added later.
  UserLayout other;
  other.alias = "chris";
  other.displayName = "Chris Cane";
  ASSERT_EQ(builder_->addUser(other), S_OK);
  EXPECT_EQ(book->ResolveName(0, 0, nullptr, two), MAPI_E_AMBIGUOUS_RECIP);
  FreePadrlist(two);
  // Directory entry ids from directory names.
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  std::string dn = builder_->userDn("carol");
  ASSERT_EQ(HrCreateDirEntryIdEx(book.get(), dn.data(), &cb, &id), S_OK);
  // An id made straight from the directory name must equal, byte for byte, the one that resolving
  // carol's address gave.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), cb), carolId);
  MAPIFreeBuffer(id);
  std::string missing = builder_->userDn("nobody");
  // The name is looked up in the directory, so a well-formed name without an entry fails instead
  // of yielding an id.
  EXPECT_EQ(HrCreateDirEntryIdEx(book.get(), missing.data(), &cb, &id), MAPI_E_NOT_FOUND);
}

TEST(ExchangeUtil, StrTokAllDropsEmptyPieces) {
  ULONG count = 0;
  LPSTR* tokens = nullptr;
  // Splitting at each slash gives empty pieces at the start, in the middle and at the end;
  // dropping them leaves "a", "bc" and "d".
  ASSERT_EQ(HrStrTokAllA("//a/bc//d/", "/", &count, &tokens), S_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "bc");
  EXPECT_STREQ(tokens[2], "d");
  // A null pointer follows the last token, so callers can walk the array without the count.
  EXPECT_EQ(tokens[3], nullptr);
  // A single free releases the array together with the strings it points at.
  MAPIFreeBuffer(tokens);
  // Empty text is no error: the call succeeds with a count of zero, and the result is freed in the
  // same way.
  ASSERT_EQ(HrStrTokAllA("", "/", &count, &tokens), S_OK);
  EXPECT_EQ(count, 0u);
  MAPIFreeBuffer(tokens);
}

} // namespace
} // namespace platform::mapi::testing
