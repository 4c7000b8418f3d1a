// platform/hosts/webmail_host/tests/webmail_host_fixture.h - a front end with its web-mail host, for tests
//
// WebmailSite lays out two machine roots as a deployment does: the back end, the store
// server SRV1 with the mailboxes of alice and bob (its stores shared with the store group
// through a setgid folder, its directory settings root's own), and the front end, with
// directory settings and a store database of its own (its profiles) and a network map
// naming SRV1; a private slapd holds the users with their passwords, and a throw-away
// certificate authority made by openssl vouches for the host's certificate for
// 127.0.0.1. startHost runs the webmail_host program as built on a free port of the
// front end, as its own unprivileged account (kHostAccount, whose group is the store
// group) when the test is root; HttpsClient makes requests to it with curl, trusting only
// that authority. registerServerObjects installs PnWC_Server in a machine root as a
// web-mail installation does. Every wait is bounded.
#pragma once

#include "common/ProductTags.h"

#include "platform/com/registration.h"
#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/machine_root.h"
#include "platform/win/registry_hive_files.h"
#include "platform/win/temp.h"
#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

using platform::zipkit::testing::readFileBytes;
using platform::zipkit::testing::runTool;
using platform::zipkit::testing::writeFileBytes;

// A program run in the background, its first line of output awaited.
class HostProcess {
public:
  HostProcess() = default;
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() { stop(); }

  // Starts argv with `environment` added; true once it printed a line within `waitMs`.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             int waitMs = 30000) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      for (const std::string& entry : environment)
        ::putenv(const_cast<char*>(entry.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (line_.find('\n') == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0)
        return false;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0)
        return false;
      char buffer[256];
      ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0)
        return false;
      line_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  const std::string& firstLine() const { return line_; }
  long pid() const { return pid_; }

  // SIGTERM, then SIGKILL after 10 s; the exit status (-1 when killed or not started).
  int stop() {
    if (pid_ <= 0)
      return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        closeOutput();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    closeOutput();
    return -1;
  }

private:
  void closeOutput() {
    if (output_ >= 0)
      ::close(output_);
    output_ = -1;
  }
  long pid_ = -1;
  int output_ = -1;
  std::string line_;
};

struct HttpAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers; // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The Set-Cookie line of cookie `name` (empty when none was set).
  std::string setCookie(const std::string& name) const {
    auto range = headers.equal_range("set-cookie");
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.rfind(name + "=", 0) == 0)
        return it->second;
    return {};
  }
  // The value the Set-Cookie line gives cookie `name`.
  std::string cookieValue(const std::string& name) const {
    std::string line = setCookie(name);
    if (line.empty())
      return {};
    size_t end = line.find(';');
    return line.substr(name.size() + 1, end == std::string::npos ? end : end - name.size() - 1);
  }
};

// The value of the hidden field `name` of a page.
inline std::string hiddenField(const std::string& page, const std::string& name) {
  const std::string marker = "name=\"" + name + "\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos)
    return {};
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

class HttpsClient {
public:
  HttpsClient(std::string base, std::string caFile, std::string work)
      : base_(std::move(base)), ca_(std::move(caFile)), work_(std::move(work)) {}

  // A request; `form` fields go url-encoded (POST); `files` as multipart parts
  // ("field" -> path); extra curl arguments last.
  HttpAnswer request(const std::string& method, const std::string& path,
                     const std::vector<std::string>& cookies = {},
                     const std::vector<std::pair<std::string, std::string>>& form = {},
                     const std::vector<std::string>& extra = {}) {
    const std::string headers = work_ + "/headers.txt", body = work_ + "/body.bin";
    std::vector<std::string> argv = {"timeout", "60", "curl", "-sS", "--cacert", ca_,
                                     "-D", headers, "-o", body, "-w", "%{http_code}",
                                     "-X", method};
    std::string cookieLine;
    for (const std::string& c : cookies)
      cookieLine += (cookieLine.empty() ? "" : "; ") + c;
    if (!cookieLine.empty()) {
      argv.push_back("-H");
      argv.push_back("Cookie: " + cookieLine);
    }
    for (const auto& [name, value] : form) {
      argv.push_back("--data-urlencode");
      argv.push_back(name + "=" + value);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base_ + path);
    ::unlink(headers.c_str());
    ::unlink(body.c_str());
    auto run = runTool(argv);
    HttpAnswer answer;
    answer.status = std::atoi(run.output.c_str());
    answer.body = readFileBytes(body);
    std::istringstream lines(readFileBytes(headers));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos || line.rfind("HTTP/", 0) == 0)
        continue;
      std::string name = line.substr(0, colon);
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t start = line.find_first_not_of(' ', colon + 1);
      answer.headers.emplace(name, start == std::string::npos ? "" : line.substr(start));
    }
    return answer;
  }

  const std::string& base() const { return base_; }
  const std::string& ca() const { return ca_; }

private:
  std::string base_, ca_, work_;
};

// Throw-away CA and a server certificate for 127.0.0.1 in `folder`: ca.pem, server.pem,
// server.key. True when openssl made them.
inline bool makeCertificates(const std::string& folder) {
  const std::string ca = folder + "/ca.pem", caKey = folder + "/ca.key";
  const std::string key = folder + "/server.key", csr = folder + "/server.csr",
                    cert = folder + "/server.pem", ext = folder + "/server.ext";
  writeFileBytes(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                      "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n");
  std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca,
       "-days", "2", "-subj", "/CN=Web mail test CA"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
       "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
       "-out", cert, "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    auto run = runTool(step);
    if (run.exitCode != 0) {
      ADD_FAILURE() << step[1] << ": " << run.output;
      return false;
    }
  }
  return true;
}

// Runs the host program with the certificate of `folder` (makeCertificates) on a free
// port; `base` receives "https://127.0.0.1:<port>". True when it listens.
inline bool startHostProgram(HostProcess& host, const std::string& folder,
                             const std::vector<std::string>& environment,
                             const std::vector<std::string>& extra, std::string* base) {
  std::vector<std::string> argv = {WEBMAIL_HOST_PROGRAM, "--cert", folder + "/server.pem", "--key",
                                   folder + "/server.key", "--web-root",
                                   std::string(PLIM_SOURCE_DIR) + "/resources/webmail"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!host.start(argv, environment))
    return false;
  const std::string& line = host.firstLine();
  size_t at = line.find("https://");
  if (at == std::string::npos)
    return false;
  *base = line.substr(at, line.find('/', at + 8) - at);
  return true;
}

// PnWC_Server (the library at `module`) where a web-mail installation of the machine
// `root` keeps it, registered by its own scripts; the machine root must be `root`.
inline void registerServerObjects(const std::string& root, const std::string& module) {
  const std::string library = root + "/webdata/usa/bin/PnWC_Server.so";
  std::filesystem::create_directories(std::filesystem::path(library).parent_path());
  std::filesystem::copy_file(module, library, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(library, std::filesystem::perms(0644));
  platform::com::RegistryReplacement replacement{"MODULE", library};
  for (const char* script : {"PnWC_Server.rgs", "UpdateStatus.rgs"})
    ASSERT_EQ(platform::com::applyRegistryScript(
                  readFileBytes(std::string(PLIM_SOURCE_DIR) + "/webmail/serverobjects/" + script),
                  true, {&replacement, 1}),
              S_OK)
        << script;
}

// The front end's own account for the host in the tests, and its group, which stands for
// the store group.
inline constexpr const char* kHostAccount = "nobody";

struct HostAccount {
  bool used = false; // only root can start the host as another account
  uid_t uid = 0;
  gid_t gid = 0;
};

inline HostAccount hostAccount() {
  HostAccount account;
  struct passwd* entry = ::getpwnam(kHostAccount);
  if (::geteuid() != 0 || !entry)
    return account;
  return {true, entry->pw_uid, entry->pw_gid};
}

// `path` handed to the host's account (when there is one) with `mode`.
inline void giveToHost(const std::string& path, unsigned mode) {
  HostAccount account = hostAccount();
  if (account.used) {
    ASSERT_EQ(::chown(path.c_str(), account.uid, account.gid), 0) << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct SiteUser {
  std::string alias;
  std::string password;
};

// The organisation: store and directory in a fresh machine root, and the certificates.
class WebmailSite {
public:
  explicit WebmailSite(std::vector<SiteUser> users = {{"alice", "alice-secret-1"},
                                                      {"bob", "bob-secret-2"}})
      : users_(std::move(users)) {}

  // Makes everything; messages are added afterwards through builder().
  void SetUp() {
    auto dir = platform::win::TempDirectory::create("/tmp", "webhost");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    root_ = dir_.path() + "/srv1";
    front_ = dir_.path() + "/front";
    for (const std::string& root : {root_, front_}) {
      ASSERT_TRUE(std::filesystem::create_directories(root));
      std::filesystem::permissions(root, std::filesystem::perms(0755));
    }
    std::ofstream(networkMap()) << "SRV1=" << root_ << "\n";
    // The back end's stores, shared with the store group (the host's account's).
    const std::string stores = root_ + "/mapi";
    ASSERT_EQ(::mkdir(stores.c_str(), 0700), 0);
    if (hostAccount().used) {
      ASSERT_EQ(::chown(stores.c_str(), 0, hostAccount().gid), 0);
    }
    ASSERT_EQ(::chmod(stores.c_str(), 02770), 0);
    previousRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root_);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    mapiStarted_ = true;
    platform::zipkit::zipProcessInit(nullptr);
    platform::zipkit::unzipProcessInit(nullptr);
    auto opened = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(opened.ok()) << opened.detail();
    builder_ = std::make_unique<platform::mapi::StoreBuilder>(std::move(opened.value()));
    ASSERT_EQ(builder_->addServer("SRV1"), S_OK);
    platform::directory::testing::DirectoryOrganisation organisation(
        platform::directory::testing::DirectoryShape::NewerTree);
    organisation.addSite("Site");
    organisation.addServer("Site", "SRV1");
    for (const SiteUser& user : users_) {
      platform::mapi::UserLayout layout;
      layout.alias = user.alias;
      layout.displayName = user.alias;
      ASSERT_EQ(builder_->addUser(layout), S_OK);
      organisation.addMailbox("SRV1", user.alias);
    }
    platform::directory::testing::SlapdOptions options;
    options.suffixes = {organisation.suffix()};
    options.initialLdif = organisation.ldif();
    auto started = platform::directory::testing::SlapdServer::start(options);
    ASSERT_TRUE(started) << started.detail();
    slapd_ = std::move(started.value());
    for (const SiteUser& user : users_) {
      auto hashed = runTool({"slappasswd", "-s", user.password});
      ASSERT_EQ(hashed.exitCode, 0) << hashed.output;
      std::string hash = hashed.output.substr(0, hashed.output.find('\n'));
      auto changed = slapd_->modify("dn: " + organisation.dnOf(user.alias) +
                                    "\nchangetype: modify\nreplace: userPassword\nuserPassword: " +
                                    hash + "\n");
      ASSERT_TRUE(changed) << changed.detail();
    }
    platform::directory::testing::DirectorySettingsLayout settings;
    settings.servers = {{"DC1", slapd_->ldapiUri()}};
    settings.defaultServer = "DC1";
    auto written = platform::directory::testing::writeDirectorySettings(settings);
    ASSERT_TRUE(written) << written.detail();
    // The front end: PnWC_Server registered; directory settings, its store folder (the
    // login profiles), work folder and registry folder, the host account's own; the key
    // its 0600 file.
    // Over TCP with the reader's identity: the ldapi socket is in root's private folder.
    platform::win::setMachineRoot(front_);
    platform::directory::testing::DirectorySettingsLayout frontSettings;
    frontSettings.servers = {{"DC1", slapd_->ldapUri()}};
    frontSettings.defaultServer = "DC1";
    frontSettings.bindDn = slapd_->readerDn();
    frontSettings.password = slapd_->readerPassword();
    written = platform::directory::testing::writeDirectorySettings(frontSettings);
    ASSERT_TRUE(written) << written.detail();
    giveToHost(front_ + "/directory.ini", 0600);
    for (const char* own : {"/mapi", "/temp"}) {
      ASSERT_EQ(::mkdir((front_ + own).c_str(), 0700), 0);
      giveToHost(front_ + own, 0700);
    }
    registerServerObjects(front_, PNWC_SERVER_MODULE);
    if (hostAccount().used) {
      ASSERT_EQ(platform::win::makeUserHiveFolder(hostAccount().uid), 0);
    }
    platform::win::setMachineRoot(root_);
    ASSERT_TRUE(makeCertificates(dir_.path()));
    giveToHost(dir_.path() + "/server.key", 0600);
  }

  void TearDown() {
    host_.stop();
    builder_.reset();
    if (slapd_)
      slapd_->stop();
    if (mapiStarted_) {
      platform::zipkit::zipProcessEnd();
      platform::zipkit::unzipProcessEnd();
      MAPIUninitialize();
    }
    if (!previousRoot_.empty() || !root_.empty())
      platform::win::setMachineRoot(previousRoot_);
  }

  // Starts the host program on a free port; true when it listens.
  bool startHost(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = extra;
    if (hostAccount().used)
      arguments.insert(arguments.end(), {"--user", kHostAccount});
    return startHostProgram(host_, dir_.path(),
                            {"MACHINE_ROOT=" + front_, "NETWORK_MAP=" + networkMap()}, arguments,
                            &base_);
  }

  HttpsClient client() const { return HttpsClient(base_, dir_.path() + "/ca.pem", dir_.path()); }

  // Logs `alias` in; the session cookie ("sid=...") and the form token, or empty texts.
  std::pair<std::string, std::string> logIn(HttpsClient& https, const std::string& alias,
                                            const std::string& password) {
    HttpAnswer form = https.request("GET", "/login");
    std::string loginCookie = "login=" + form.cookieValue("login");
    HttpAnswer done = https.request("POST", "/login", {loginCookie},
                                    {{"token", hiddenField(form.body, "token")},
                                     {"username", alias},
                                     {"password", password}});
    if (done.status != 303)
      return {};
    std::string sid = "sid=" + done.cookieValue("sid");
    HttpAnswer home = https.request("GET", "/folder?name=Inbox", {sid});
    return {sid, hiddenField(home.body, "token")};
  }

  platform::mapi::StoreBuilder& builder() { return *builder_; }
  const std::string& root() const { return root_; }  // the back end's
  const std::string& frontRoot() const { return front_; }
  std::string networkMap() const { return dir_.path() + "/network.map"; }
  const std::string& folder() const { return dir_.path(); }
  const std::string& base() const { return base_; }
  HostProcess& host() { return host_; }
  const std::vector<SiteUser>& users() const { return users_; }

private:
  std::vector<SiteUser> users_;
  platform::win::TempDirectory dir_;
  std::string root_;
  std::string front_;
  std::string previousRoot_;
  bool mapiStarted_ = false;
  std::unique_ptr<platform::mapi::StoreBuilder> builder_;
  std::unique_ptr<platform::directory::testing::SlapdServer> slapd_;
  HostProcess host_;
  std::string base_;
};

} // namespace webtest
