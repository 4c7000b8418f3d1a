// platform/hosts/webmail_host/tests/webmail_host_browser_test.cpp - web mail end to end, in a real browser
//
// Two machines, deployed as the README says. ALPHA is the back end: its stores (alice,
// bob and the service's svc), a private slapd with the same users and their passwords
// (reached over TCP with the reader's identity), and the web-mail service PnOWAService
// installed by the README's steps, registered by its installed program and run by our
// service manager as plim-owa. BETA is the front end: the host installed by its README
// steps (PnWC_Server registered, directory settings, certificate and unit of its own),
// joined to ALPHA by the README's steps after both (the service's FrontEndAccounts and
// FrontServer, the deployment key, the web site's anonymous account), and the unit's
// command run as plim-webmail; the host reaches the service over TCP and the stores
// through the network map. The central settings are ZIP mode. Debian's chromium, driven
// by selenium (webmail_browser.py), logs in as alice, reads a message whose attachment is
// stored compressed, downloads it, writes to bob with one file in ZIP mode and one
// uncompressed and sends; logs in as bob and finds both. The test then reads bob's
// stored message through MAPI and the common library's reader.

#include "platform/hosts/webmail_host/tests/webmail_host_fixture.h"

#include "webmail/service/PnOWAServiceModule.h"
#include "webmail/service/tests/webmail_deployment.h"

#include "common/CompDec.h"
#include "common/ZipKitCommands.h"

#include "platform/hosts/browser_host/browser_host.h"

#include "platform/base/last_error.h"
#include "platform/com/activation.h"
#include "platform/com/registration.h"
#include "platform/com/rpc.h"
#include "platform/com/tests/com_machines.h"
#include "platform/com/tests/com_programs.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_value.h"
#include "platform/win/registry.h"
#include "platform/inet/wininet.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_shell_open.h"
#include "platform/ui/ui_test_file_chooser.h"
#include "platform/ui/ui_window.h"
#include "platform/win/service_control.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;
using webtest::HttpAnswer;
using webtest::readFileBytes;
using webtest::runTool;
using webtest::writeFileBytes;

constexpr int kStartLimitMs = 30000;

struct StoredAttachment {
  std::string name;
  std::string realName;
  LONG flag = 0;
  std::string data; // as stored
};

class WebmailEndToEnd : public comtest::ComMachines {
protected:
  void SetUp() override {
    ComMachines::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the deployment steps make accounts and install units";
    for (const std::string& root : {alpha, beta}) {
      fs::create_directories(root + "/shares/Add-ins/Tessaly");
      writeFileBytes(root + "/shares/Add-ins/Tessaly/CompDB.qarv",
                     "[Settings]\r\nCompressOption=0\r\nMinSizeToCompress=1\r\n");
    }
    work_ = alpha + "/work";
    fs::remove_all(work_);
    fs::create_directories(work_);
    ca_ = owadeploy::hostFolderOf(top) + "/tls/host.pem";
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    platform::zipkit::zipProcessInit(nullptr);
    platform::zipkit::unzipProcessInit(nullptr);
    // The organisation is laid out and deployed once for the program (its machine roots
    // are too).
    if (!built_) {
      buildOrganisation();
      if (HasFatalFailure())
        return;
      deploy();
      if (HasFatalFailure())
        return;
      built_ = true;
    }
    manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager_);
    ASSERT_TRUE(startService())
        << "state " << status().dwCurrentState << " exit " << status().dwWin32ExitCode << " "
        << readFileBytes(beta + "/shares/Add-ins/PnOwa/" + kTaskHistoryFile)
        << readFileBytes(beta + "/shares/Add-ins/PnOwa/CriticalError.txt")
        << readFileBytes(alpha + "/logs/EventLog.log")
        << readFileBytes(alpha + "/services/PnOWAService/output")
        << readFileBytes(owadeploy::prefixOf(top) + "/lib/plim/PnOWAService/logs/PnOwaBackendTrace.log");
  }

  void TearDown() override {
    host_.stop();
    stopService();
    if (manager_)
      CloseServiceHandle(manager_);
    platform::zipkit::zipProcessEnd();
    platform::zipkit::unzipProcessEnd();
    MAPIUninitialize();
    CoUninitialize();
    ComMachines::TearDown();
  }

  static void TearDownTestSuite() {
    builder_.reset();
    if (slapd_)
      slapd_->stop();
    slapd_.reset();
  }

  // ALPHA's stores and directory, as the service's steps expect them.
  void buildOrganisation() {
    // The mailboxes' home server SRV1 is ALPHA's stores.
    const std::string map = top + "/network.map";
    if (readFileBytes(map).find("SRV1=") == std::string::npos)
      std::ofstream(map, std::ios::app) << "SRV1=" << alpha << "\n";
    platform::win::reloadNetworkMap();
    auto opened = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(opened.ok()) << opened.detail();
    builder_ = std::make_unique<platform::mapi::StoreBuilder>(std::move(opened.value()));
    ASSERT_EQ(builder_->addServer("SRV1"), S_OK);
    ASSERT_EQ(builder_->addServer("ALPHA"), S_OK);
    platform::directory::testing::DirectoryOrganisation organisation(
        platform::directory::testing::DirectoryShape::NewerTree);
    organisation.addSite("Site");
    organisation.addServer("Site", "SRV1");
    organisation.addServer("Site", "ALPHA");
    for (auto [alias, admin] : {std::pair{"alice", false}, std::pair{"bob", false},
                                std::pair{"svc", true}}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = alias;
      user.admin = admin;
      ASSERT_EQ(builder_->addUser(user), S_OK);
      ASSERT_EQ(builder_->addProfile(alias, alias), S_OK);
      organisation.addMailbox("SRV1", alias);
    }
    ASSERT_EQ(builder_->addPublicStore(), S_OK);
    platform::directory::testing::SlapdOptions options;
    options.suffixes = {organisation.suffix()};
    options.initialLdif = organisation.ldif();
    auto started = platform::directory::testing::SlapdServer::start(options);
    ASSERT_TRUE(started) << started.detail();
    slapd_ = std::move(started.value());
    for (auto [alias, password] : {std::pair{"alice", "alice-secret-1"},
                                   std::pair{"bob", "bob-secret-2"}}) {
      auto hashed = runTool({"slappasswd", "-s", password});
      ASSERT_EQ(hashed.exitCode, 0) << hashed.output;
      auto changed = slapd_->modify("dn: " + organisation.dnOf(alias) +
                                    "\nchangetype: modify\nreplace: userPassword\nuserPassword: " +
                                    hashed.output.substr(0, hashed.output.find('\n')) + "\n");
      ASSERT_TRUE(changed) << changed.detail();
    }
    // Over TCP with the reader's identity, on both machines: the ldapi socket is in
    // root's private folder.
    platform::directory::testing::DirectorySettingsLayout settings;
    settings.servers = {{"DC1", slapd_->ldapUri()}, {"DC1:3268", slapd_->ldapUri()}};
    settings.defaultServer = "DC1";
    settings.bindDn = slapd_->readerDn();
    settings.password = slapd_->readerPassword();
    ASSERT_TRUE(platform::directory::testing::writeDirectorySettings(settings));
    fs::copy_file(alpha + "/directory.ini", top + "/front-directory.ini",
                  fs::copy_options::overwrite_existing);
  }

  // The README's steps as written: the service on ALPHA, the host on BETA, then the
  // steps that join them; the installed service registered to run as its account.
  void deploy() {
    fs::create_directories(owadeploy::unitsOf(top));
    ASSERT_EQ(owadeploy::installService(top, alpha), 0u) << "the back end's steps";
    ASSERT_EQ(owadeploy::installHost(top, beta, alpha, top + "/front-directory.ini"), 0u)
        << "the front end's steps";
    ASSERT_EQ(owadeploy::joinFrontEnd(beta, alpha, "BETA"), 0u) << "the steps after both";
    ASSERT_EQ(owadeploy::registerInstalledService(top, alpha), "");
  }

  void setParameter(const char* name, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            (std::string(kServiceKeyPath) + "\\" + kParametersSection).c_str(),
                            &key),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
  }

  // The installed service started by our service manager, with this organisation's
  // Exchange server, directory server and mailbox (the README's steps set the front end).
  bool startService() {
    SC_HANDLE store = CreateServiceA(manager_, "MSExchangeIS", "MSExchangeIS", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
    if (store)
      CloseServiceHandle(store);
    service_ = OpenServiceA(manager_, owadeploy::kServiceName, SERVICE_ALL_ACCESS);
    if (!service_)
      return false;
    setParameter(kVoskServerValue, "ALPHA");
    setParameter(kLdapServerValue, "DC1");
    setParameter(kProfileValue, "svc");
    setParameter(kMailboxNameValue, "svc");
    HKEY key = nullptr;
    RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string(kServiceKeyPath) + "\\Parameters").c_str(), &key);
    DWORD manual = 0;
    RegSetValueExA(key, kAutomaticModeValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&manual),
                   sizeof manual);
    RegCloseKey(key);
    // The history of earlier tests' starts stays: this start's line comes after it.
    const std::string history = beta + "/shares/Add-ins/PnOwa/" + kTaskHistoryFile;
    const size_t before = readFileBytes(history).size();
    if (!StartServiceA(service_, 0, nullptr)) {
      ADD_FAILURE() << "StartService: " << GetLastError();
      return false;
    }
    bool started = comtest::waitUntil(
        [&] {
          const std::string text = readFileBytes(history);
          return (text.size() > before &&
                  text.find("PnOWA Service started", before) != std::string::npos) ||
                 status().dwCurrentState == SERVICE_STOPPED;
        },
        kStartLimitMs);
    return started && status().dwCurrentState == SERVICE_RUNNING;
  }
  SERVICE_STATUS status() {
    SERVICE_STATUS now{};
    if (service_)
      QueryServiceStatus(service_, &now);
    return now;
  }
  void stopService() {
    if (!service_)
      return;
    SERVICE_STATUS now{};
    ControlService(service_, SERVICE_CONTROL_STOP, &now);
    EXPECT_TRUE(comtest::waitUntil([&] { return status().dwCurrentState == SERVICE_STOPPED; },
                                   kStartLimitMs));
    CloseServiceHandle(service_);
    service_ = nullptr;
    if (SC_HANDLE store = OpenServiceA(manager_, "MSExchangeIS", SERVICE_ALL_ACCESS)) {
      DeleteService(store);
      CloseServiceHandle(store);
    }
  }

  // The host's unit's command, as its account; true once it listens.
  bool startHost() {
    std::vector<std::string> environment;
    const std::vector<std::string> argv = owadeploy::hostUnitCommand(top, &environment);
    if (argv.empty() || !host_.start(argv, environment))
      return false;
    std::smatch found;
    if (!std::regex_search(host_.firstLine(), found, std::regex("https://127\\.0\\.0\\.1:[0-9]+")))
      return false;
    base_ = found[0].str();
    return true;
  }

  // PnWC_Client installed on ALPHA and registered by its own entry, as a user's
  // computer has it.
  void registerControlLibrary() {
    const std::string library = alpha + "/programs/PnWC_Client.so";
    // Installed once: an earlier test of the program may have it loaded, and copying
    // over a loaded library would change the code it runs.
    if (!fs::exists(library)) {
      fs::create_directories(fs::path(library).parent_path());
      fs::copy_file(PNWC_CLIENT_MODULE, library);
      fs::permissions(library, fs::perms(0644));
    }
    void* loaded = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(loaded, nullptr) << ::dlerror();
    auto registerServer = reinterpret_cast<HRESULT (*)()>(::dlsym(loaded, "DllRegisterServer"));
    ASSERT_EQ(registerServer(), S_OK);
  }

  // The web-mail host started, the control library registered and alice logged in:
  // her session id, which the browser host's requests carry (its cookie); "" after a
  // failure, which is reported.
  std::string startForAliceWithControls() {
    EXPECT_TRUE(startHost()) << host_.firstLine();
    registerControlLibrary();
    if (HasFailure())
      return {};
    webtest::HttpsClient https(base_, ca_, work_);
    HttpAnswer form = https.request("GET", "/login");
    HttpAnswer done = https.request("POST", "/login", {"login=" + form.cookieValue("login")},
                                    {{"token", webtest::hiddenField(form.body, "token")},
                                     {"username", "alice"},
                                     {"password", "alice-secret-1"}});
    const std::string sid = done.cookieValue("sid");
    platform::inet::addTrustedCertificates(ca_);
    EXPECT_TRUE(InternetSetCookieA(base_.c_str(), "sid", sid.c_str()));
    return sid;
  }

  // The host:port the browser host is told is the web-mail host.
  std::string webmailHost() const { return base_.substr(std::string("https://").size()); }

  // Files left in ALPHA's temporary folder (the controls' work).
  std::vector<std::string> leftInTemp() const {
    std::vector<std::string> left;
    if (fs::exists(alpha + "/temp"))
      for (const auto& entry : fs::directory_iterator(alpha + "/temp"))
        left.push_back(entry.path().string());
    return left;
  }

  // A message in alice's inbox with one attachment stored compressed, as the system
  // stores one: the archive, its ZIP name, the former name and the flag.
  void addCompressedMessage(const std::string& subject, const std::string& realName,
                            const std::string& bytes) {
    const std::string plain = work_ + "/" + realName, archive = work_ + "/stored.zip";
    writeFileBytes(plain, bytes);
    ASSERT_EQ(ZipOneFile(plain, archive), 0);
    platform::mapi::AttachmentLayout compressed;
    compressed.fileName = compressed.longFileName =
        realName.substr(0, realName.rfind('.')) + ".ZIP";
    compressed.data = readFileBytes(archive);
    compressed.props = {platform::mapi::makeLong(PR_ATT_COMPRESSED, 1),
                        platform::mapi::makeString(PR_ATT_REAL_NAME, realName)};
    auto inbox = builder_->folder("alice", "Top of Information Store/Inbox");
    ASSERT_TRUE(inbox.ok()) << inbox.detail();
    platform::mapi::MessageLayout layout;
    layout.subject = subject;
    layout.body = "The figures are attached.";
    layout.from = "bob";
    layout.attachments = {compressed};
    ASSERT_TRUE(builder_->addMessage(inbox.value(), layout).ok());
  }

  // The attachments of the message `subject` in the inbox of `profile`, as stored.
  std::vector<StoredAttachment> storedAttachments(const std::string& profile,
                                                  const std::string& subject) {
    std::vector<StoredAttachment> found;
    ComPtr<IMAPISession> session;
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>(profile.c_str()), nullptr,
                          MAPI_EXTENDED | MAPI_NEW_SESSION | MAPI_NO_MAIL, session.put()),
              S_OK);
    if (!session)
      return found;
    ComPtr<IMsgStore> store;
    EXPECT_EQ(HrOpenExchangePrivateStore(session.get(), store.put()), S_OK);
    ULONG size = 0;
    LPENTRYID id = nullptr;
    EXPECT_EQ(HrMAPIFindInbox(store.get(), &size, &id), S_OK);
    ULONG type = 0;
    ComPtr<IMAPIFolder> inbox;
    EXPECT_EQ(store->OpenEntry(size, id, nullptr, 0, &type,
                               reinterpret_cast<LPUNKNOWN*>(inbox.put())),
              S_OK);
    MAPIFreeBuffer(id);
    ComPtr<IMAPITable> contents;
    EXPECT_EQ(inbox->GetContentsTable(0, contents.put()), S_OK);
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_SUBJECT}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr,
                             nullptr, 0, &rows),
              S_OK);
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      const SPropValue* props = rows->aRow[i].lpProps;
      if (props[1].ulPropTag != PR_SUBJECT || subject != props[1].Value.lpszA)
        continue;
      ComPtr<IMessage> message;
      EXPECT_EQ(store->OpenEntry(props[0].Value.bin.cb,
                                 reinterpret_cast<LPENTRYID>(props[0].Value.bin.lpb), nullptr, 0,
                                 &type, reinterpret_cast<LPUNKNOWN*>(message.put())),
                S_OK);
      for (ULONG n = 0; message; ++n) {
        ComPtr<IAttach> attach;
        if (FAILED(message->OpenAttach(n, nullptr, 0, attach.put())))
          break;
        StoredAttachment stored;
        LPSPropValue value = nullptr;
        if (SUCCEEDED(HrGetOneProp(attach.get(), PR_ATTACH_LONG_FILENAME, &value))) {
          stored.name = value->Value.lpszA;
          MAPIFreeBuffer(value);
        }
        if (SUCCEEDED(HrGetOneProp(attach.get(), PR_ATT_REAL_NAME, &value))) {
          stored.realName = value->Value.lpszA;
          MAPIFreeBuffer(value);
        }
        if (SUCCEEDED(HrGetOneProp(attach.get(), PR_ATT_COMPRESSED, &value))) {
          stored.flag = value->Value.l;
          MAPIFreeBuffer(value);
        }
        ComPtr<IStream> stream;
        if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0,
                                           reinterpret_cast<LPUNKNOWN*>(stream.put())))) {
          const std::string copy = work_ + "/stored-" + std::to_string(n);
          if (stored.flag == 1) {
            // The common library's reader gives back what the user attached.
            CompressionDecompression reader;
            reader.SetTempDirectory(work_.c_str());
            EXPECT_TRUE(reader.DecompressStreamToFile(stream.get(), copy.c_str()));
          } else {
            char buffer[65536];
            std::string bytes;
            ULONG read = 0;
            while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0)
              bytes.append(buffer, read);
            writeFileBytes(copy, bytes);
          }
          stored.data = readFileBytes(copy);
        }
        found.push_back(std::move(stored));
      }
    }
    if (rows)
      FreeProws(rows);
    session->Logoff(0, 0, 0);
    return found;
  }

  std::string work_;
  std::string ca_; // the host's certificate, made by its steps
  std::string base_;
  static bool built_;
  static std::unique_ptr<platform::mapi::StoreBuilder> builder_;
  static std::unique_ptr<platform::directory::testing::SlapdServer> slapd_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  webtest::HostProcess host_;
};

bool WebmailEndToEnd::built_ = false;
std::unique_ptr<platform::mapi::StoreBuilder> WebmailEndToEnd::builder_;
std::unique_ptr<platform::directory::testing::SlapdServer> WebmailEndToEnd::slapd_;

TEST_F(WebmailEndToEnd, AliceReadsDownloadsAndSendsToBobInAChromiumBrowser) {
  const std::string python = platform::zipkit::testing::pythonProgram();
  if (python.empty() || !fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver"))
    GTEST_SKIP() << "needs chromium, chromium-driver and python3-selenium (scripts/setup.sh)";
  const std::string figures = platform::mapi::patternBytes(11, 90000);
  addCompressedMessage("Quarterly figures", "figures.txt", figures);
  ASSERT_TRUE(startHost()) << host_.firstLine();

  std::string notes;
  for (int i = 0; i < 2000; ++i)
    notes += "Line " + std::to_string(i) + " of the meeting notes, to be read by bob.\n";
  const std::string data = platform::mapi::patternBytes(99, 30000);
  writeFileBytes(work_ + "/notes.txt", notes);
  writeFileBytes(work_ + "/data.txt", data);
  writeFileBytes(work_ + "/plan.json",
                 "{\"sender\": {\"user\": \"alice\", \"password\": \"alice-secret-1\"},"
                 " \"recipient\": {\"user\": \"bob\", \"password\": \"bob-secret-2\"},"
                 " \"read_subject\": \"Quarterly figures\", \"download_name\": \"figures.txt\","
                 " \"send_subject\": \"Notes and data\", \"send_body\": \"Both files.\","
                 " \"attachments\": [{\"path\": \"" + work_ + "/notes.txt\", \"mode\": \"Z\"},"
                 " {\"path\": \"" + work_ + "/data.txt\", \"mode\": \"N\"}]}");
  auto spki = runTool({"sh", "-c",
                       "openssl x509 -pubkey -noout -in \"$1\" | openssl pkey -pubin -outform der |"
                       " openssl dgst -sha256 -binary | base64",
                       "sh", ca_});
  ASSERT_EQ(spki.exitCode, 0) << spki.output;
  std::vector<std::string> environment;
  if (const char* shots = std::getenv("WEBMAIL_SCREENSHOTS"))
    environment.push_back(std::string("SCREENSHOTS=") + shots);
  auto run = runTool({"timeout", "300", python,
                      std::string(PLIM_SOURCE_DIR) +
                          "/platform/hosts/webmail_host/tests/webmail_browser.py",
                      base_, spki.output.substr(0, spki.output.find('\n')), work_,
                      work_ + "/plan.json"},
                     {}, environment);
  ASSERT_EQ(run.exitCode, 0) << run.output
                             << readFileBytes(beta + "/shares/Add-ins/PnOwa/logs/PnOwaBackendTrace.log")
                             << readFileBytes(owadeploy::prefixOf(top) + "/lib/plim/PnOWAService/logs/PnOwaBackendTrace.log")
                             << readFileBytes(alpha + "/logs/EventLog.log");
  const std::string& seen = run.output;
  EXPECT_NE(seen.find("\"sender_names\": [\"figures.txt\"]"), std::string::npos) << seen;
  EXPECT_TRUE(readFileBytes(work_ + "/downloads/figures.txt") == figures)
      << "the download gives the original bytes";
  EXPECT_NE(seen.find("\"recipient_names\": [\"notes.txt\", \"data.txt\"]"), std::string::npos)
      << seen;

  std::vector<StoredAttachment> stored = storedAttachments("bob", "Notes and data");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "notes.ZIP");
  EXPECT_EQ(stored[0].realName, "notes.txt");
  EXPECT_EQ(stored[0].flag, 1);
  EXPECT_TRUE(stored[0].data == notes) << "read back through the common library's reader";
  EXPECT_EQ(stored[1].name, "data.txt");
  EXPECT_NE(stored[1].flag, 1);
  EXPECT_TRUE(stored[1].data == data);
}

// The upload control's own post, byte for byte as the control sends it:
// HTTP/1.0, "multipart/form-data, boundary=", the token in the acceptor's query.
TEST_F(WebmailEndToEnd, TheAcceptorTakesTheControlsPostAndRefusesWhatIsNotTheUsers) {
  ASSERT_TRUE(startHost()) << host_.firstLine();
  webtest::HttpsClient https(base_, ca_, work_);
  auto logIn = [&](const std::string& alias, const std::string& password) {
    HttpAnswer form = https.request("GET", "/login");
    HttpAnswer done = https.request("POST", "/login", {"login=" + form.cookieValue("login")},
                                    {{"token", webtest::hiddenField(form.body, "token")},
                                     {"username", alias},
                                     {"password", password}});
    return "sid=" + done.cookieValue("sid");
  };
  const std::string alice = logIn("alice", "alice-secret-1");
  const std::string bob = logIn("bob", "bob-secret-2");
  auto draftOf = [&](const std::string& sid, std::string* token) {
    HttpAnswer made = https.request("GET", "/compose", {sid});
    std::string location = made.header("location");
    HttpAnswer page = https.request("GET", location, {sid});
    *token = webtest::hiddenField(page.body, "token");
    return webtest::hiddenField(page.body, "draft");
  };
  std::string aliceToken, bobToken;
  const std::string aliceDraft = draftOf(alice, &aliceToken);
  const std::string bobDraft = draftOf(bob, &bobToken);
  ASSERT_FALSE(aliceDraft.empty());
  ASSERT_FALSE(bobDraft.empty());

  // The control zipped the file itself (current mode Z) and asks for ZIP.
  const std::string report = platform::mapi::patternBytes(5, 20000);
  writeFileBytes(work_ + "/report.doc", report);
  ASSERT_EQ(ZipOneFile(work_ + "/report.doc", work_ + "/Jzu1.ZIP"), 0);
  const std::string boundary = "0f3c6a1e-1111-4222-8333-944445555666";
  auto controlPost = [&](const std::string& draft) {
    std::string body = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"FileData\"; filename=\"C:\\Temp\\Jzu1.ZIP\"\r\n"
                       "Content-Type: text/html\r\n\r\n" +
                       readFileBytes(work_ + "/Jzu1.ZIP");
    for (auto [name, value] : {std::pair<std::string, std::string>{"MessageID", draft},
                               {"OriginalName", "report.doc"},
                               {"FileSize", std::to_string(report.size())},
                               {"FileCurrentMode", "Z"},
                               {"UserRequestedMode", "Z"}})
      body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
              "\"\r\n\r\n" + value;
    body += "\r\n--" + boundary + "--\r\n";
    writeFileBytes(work_ + "/post.bin", body);
  };
  auto post = [&](const std::string& sid, const std::string& token) {
    return https.request("POST", "/acceptor?token=" + token, {sid}, {},
                         {"--http1.0", "-H", "Content-Type: multipart/form-data, boundary=" + boundary,
                          "--data-binary", "@" + work_ + "/post.bin"});
  };
  auto attachmentsOf = [&](const std::string& sid, const std::string& draft) {
    HttpAnswer page = https.request("GET", "/compose?draft=" + draft, {sid});
    return std::regex_search(page.body, std::regex("<li>report\\.doc "));
  };

  controlPost(bobDraft);
  EXPECT_EQ(post(alice, aliceToken).status, 404) << "alice cannot attach to bob's draft";
  controlPost(aliceDraft);
  EXPECT_EQ(post(alice, "").status, 403) << "no token";
  EXPECT_EQ(post(alice, bobToken).status, 403) << "another session's token";
  EXPECT_EQ(post("sid=" + std::string(64, '1'), aliceToken).status, 403) << "a forged cookie";
  EXPECT_FALSE(attachmentsOf(alice, aliceDraft)) << "nothing was attached by a refused post";
  EXPECT_FALSE(attachmentsOf(bob, bobDraft));
  for (const auto& entry : fs::directory_iterator(beta + "/shares/Add-ins/PnOwa/Uploads"))
    ADD_FAILURE() << "left in the upload folder: " << entry.path();

  HttpAnswer taken = post(alice, aliceToken);
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_TRUE(attachmentsOf(alice, aliceDraft));
}

} // namespace

// The upload control in the browser host: alice's compose page shows it (the control
// library registered by its own entry, made by class activation from the page's object),
// she chooses a 200 KB text file with the ZIP choice, the control zips it on her
// computer and posts it; the page reloads with the attachment. She sends to bob, whose
// stored message holds the attachment compressed with its marks. A page of a host the
// browser host is not given gets no controls.
TEST_F(WebmailEndToEnd, TheUploadControlInTheBrowserHostZipsAndAttaches) {
  const std::string sid = startForAliceWithControls();
  ASSERT_FALSE(sid.empty());
  webtest::HttpsClient https(base_, ca_, work_);
  const std::string location = https.request("GET", "/compose", {"sid=" + sid}).header("location");
  ASSERT_EQ(location.rfind("/compose?draft=", 0), 0u) << location;
  const std::string draft = location.substr(std::string("/compose?draft=").size());

  std::string notes;
  for (int i = 0; notes.size() < 200000; ++i)
    notes += "Line " + std::to_string(i) + " of the minutes, kept for bob.\n";
  writeFileBytes(work_ + "/minutes.txt", notes);

  platform::ui::TestDriver driver(20000);
  {
    platform::hosts::browser::BrowserHost elsewhere({{"127.0.0.1:1"}});
    ASSERT_TRUE(elsewhere.open(base_ + location)) << elsewhere.status();
    EXPECT_EQ(elsewhere.controlCount(), 0u) << "not a page of a configured web-mail host";
  }
  platform::hosts::browser::BrowserHost browser({{webmailHost()}});
  ASSERT_TRUE(browser.open(base_ + location)) << browser.status();
  HWND upload = browser.controlWindow("PnWCUpload");
  ASSERT_NE(upload, nullptr) << browser.status();
  EXPECT_EQ(driver.text(upload), "Click to attach");
  // For the README (scripts/screenshots.sh): the page with the control, and its chooser.
  const char* shots = std::getenv("WEBMAIL_SCREENSHOTS");
  if (shots)
    platform::ui::saveWindowImage(browser.window(), std::string(shots) + "/browser-host-compose.png");
  driver.whenDialogShows([&](HWND chooser) {
    HWND panel = FindWindowExA(chooser, nullptr, "#32770", nullptr);
    driver.click(GetDlgItem(panel, 201)); // Compress to a ZIP file
    if (shots)
      platform::ui::saveWindowImage(chooser, std::string(shots) + "/upload-file-dialog.png");
    platform::ui::typeChooserFileName(chooser, work_ + "/minutes.txt");
  });
  ASSERT_TRUE(driver.click(upload));
  ASSERT_TRUE(driver.waitFor([&] { return browser.pagesShown() == 2; }, 30000))
      << browser.status();
  EXPECT_EQ(browser.events(), std::vector<std::string>{"Success"});
  const auto& items = browser.page().items;
  EXPECT_NE(std::find_if(items.begin(), items.end(),
                         [](const std::string& item) {
                           return item.rfind("minutes.txt ", 0) == 0 &&
                                  item.find("compressed") != std::string::npos;
                         }),
            items.end())
      << ::testing::PrintToString(items);
  EXPECT_TRUE(leftInTemp().empty()) << ::testing::PrintToString(leftInTemp());

  HttpAnswer page = https.request("GET", location, {"sid=" + sid});
  HttpAnswer sent = https.request("POST", "/send", {"sid=" + sid},
                                  {{"token", webtest::hiddenField(page.body, "token")},
                                   {"draft", draft},
                                   {"to", "bob"},
                                   {"subject", "Minutes"},
                                   {"body", "Attached."}});
  EXPECT_EQ(sent.status, 303) << sent.body;
  std::vector<StoredAttachment> stored = storedAttachments("bob", "Minutes");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "minutes.ZIP");
  EXPECT_EQ(stored[0].realName, "minutes.txt");
  EXPECT_EQ(stored[0].flag, 1);
  EXPECT_TRUE(stored[0].data == notes) << "read back through the common library's reader";
}

namespace {

// Opens as the desktop's opener would, keeping what it was given and the file's bytes
// then (the control removes its file when it goes).
class KeepingOpener : public platform::ui::ShellOpener {
public:
  bool open(const std::string& fileOrAddress) override {
    opened.push_back(fileOrAddress);
    bytes.push_back(fs::is_regular_file(fileOrAddress) ? readFileBytes(fileOrAddress) : "");
    return true;
  }
  std::vector<std::string> opened;
  std::vector<std::string> bytes;
};

} // namespace

// The download control in the browser host: alice's read page shows it in place of the
// compressed attachment's link; a click fetches the archive as stored (with her
// session), unpacks it on her computer and hands the file to the opener, which gets
// the original bytes. When the page goes, so does the file: the temp folder is empty.
TEST_F(WebmailEndToEnd, TheDownloadControlInTheBrowserHostUnpacksOnTheUsersComputer) {
  std::string figures;
  for (int i = 0; figures.size() < 150000; ++i)
    figures += "Row " + std::to_string(i) + ": revenue, costs and the margin of the quarter.\n";
  // A subject of its own: the store keeps the other tests' messages.
  addCompressedMessage("Year-end figures", "figures.txt", figures);
  const std::string sid = startForAliceWithControls();
  ASSERT_FALSE(sid.empty());
  webtest::HttpsClient https(base_, ca_, work_);
  HttpAnswer inbox = https.request("GET", "/folder?name=Inbox", {"sid=" + sid});
  std::smatch found;
  ASSERT_TRUE(std::regex_search(inbox.body, found,
                                std::regex("/read\\?msg=([0-9A-F]+)\">Year-end figures<")))
      << inbox.body;
  const std::string readUrl = base_ + "/read?msg=" + found[1].str();

  KeepingOpener opener;
  platform::ui::setShellOpener(&opener);
  platform::ui::TestDriver driver(20000);
  {
    platform::hosts::browser::BrowserHost browser({{webmailHost()}});
    ASSERT_TRUE(browser.open(readUrl)) << browser.status();
    HWND download = browser.controlWindow("PnWCDownload1");
    ASSERT_NE(download, nullptr) << browser.status();
    EXPECT_EQ(driver.text(download), "figures.txt");
    if (const char* shots = std::getenv("WEBMAIL_SCREENSHOTS"))
      platform::ui::saveWindowImage(browser.window(),
                                    std::string(shots) + "/browser-host-read.png");
    ASSERT_TRUE(driver.click(download));
    ASSERT_TRUE(driver.waitFor([&] { return !opener.opened.empty(); }, 30000))
        << browser.status();
    EXPECT_TRUE(driver.messageBoxes().empty()) << driver.messageBoxes().front().text;
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(fs::path(opener.opened[0]).filename(), "figures.txt");
    EXPECT_EQ(opener.opened[0].rfind(alpha + "/temp/", 0), 0u) << opener.opened[0];
    EXPECT_TRUE(opener.bytes[0] == figures) << "the original bytes, unpacked here";
    EXPECT_TRUE(browser.events().empty()) << ::testing::PrintToString(browser.events());
  }
  platform::ui::setShellOpener(nullptr);
  EXPECT_TRUE(leftInTemp().empty()) << ::testing::PrintToString(leftInTemp());
}
