// platform/hosts/webmail_host/bench/webmail_host_bench.cpp - downloads through the web-mail host
//
//   webmail_host_bench [--sessions N] [--downloads N] [--rounds N]
//                      [--only static|static-apart|plain|compressed]
// Lays out a private machine root below /tmp (a store with alice's mailbox, a private
// slapd with her password, a throw-away CA's certificate), starts the webmail_host
// program as built, and logs N sessions (default 32) in. Each session then opens a
// message and downloads its 1 MB attachment, again and again, all sessions at once:
// once for a message whose attachment is stored plain, once for one stored compressed
// (the host extracts it). The baseline, in the same run, is a bare libmicrohttpd server
// with the same TLS certificate serving the same 1 MB as a static response to the same
// client. The same server also runs in a process of its own, as the host is one, for a
// second baseline. Rounds alternate the baselines, plain and compressed; the medians are
// printed as downloads per second, with the ratios of time per download: plain over the
// static server (the goal's figure is over the one in this process), and compressed over
// plain plus one Inflate of the attachment (measured here, on one thread). Beside them,
// the processor time per download of the host and of the static server in its own
// process (user and system, from /proc), a figure the machine's load moves less. Last,
// the host's peak resident size (VmHWM). The host runs without
// the back-end service: the read page names the attachments by their marks. Run as root,
// the host runs as its own account (nobody), whose group the store's folder is, as a
// deployment's store group; the directory is then reached over TCP with the reader's
// identity.
// BENCH_CHILD_PREFIX names a program to run the host under (a profiler).
// --only measures one road alone (for a profiler attached to the host or the static
// server, which then sees only it); no ratio is printed then.
// Every wait is bounded; the machine root is removed at the end.

#include "common/ProductTags.h"
#include "common/ZipKitCommands.h"

#include "platform/directory/testing/directory_organisation.h"
#include "platform/directory/testing/slapd_server.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/prop_value.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/machine_root.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/registry_hive_files.h"
#include "platform/base/win_error.h"
#include "platform/win/temp.h"
#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using platform::zipkit::testing::readFileBytes;
using platform::zipkit::testing::runTool;
using platform::zipkit::testing::writeFileBytes;

pid_t hostProcess = -1, staticProcess = -1;
// What die() ends and removes besides the children (set once, by main).
platform::directory::testing::SlapdServer* runningSlapd = nullptr;
std::string machineTop;

// Ends the run at once, from any thread (the servers' threads may still run): the
// children, the directory server (bounded) and the machine root go with it.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "webmail_host_bench: %s\n", why.c_str());
  for (pid_t child : {hostProcess, staticProcess})
    if (child > 0)
      ::kill(child, SIGKILL);
  if (runningSlapd)
    runningSlapd->stop();
  std::error_code ignored;
  if (!machineTop.empty())
    std::filesystem::remove_all(machineTop, ignored);
  std::_Exit(1);
}

// One keep-alive HTTPS connection to 127.0.0.1, trusting only the test's CA.
class Connection {
public:
  Connection(std::uint16_t port, const std::string& ca) {
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_certificate_set_x509_trust_file(credentials_, ca.c_str(), GNUTLS_X509_FMT_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      die("cannot connect");
    gnutls_init(&session_, GNUTLS_CLIENT);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_session_set_verify_cert(session_, nullptr, 0);
    gnutls_transport_set_int(session_, fd_);
    gnutls_handshake_set_timeout(session_, 30000);
    int rc;
    do
      rc = gnutls_handshake(session_);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0)
      die(std::string("TLS handshake: ") + gnutls_strerror(rc));
  }
  ~Connection() {
    gnutls_bye(session_, GNUTLS_SHUT_WR);
    gnutls_deinit(session_);
    ::close(fd_);
    gnutls_certificate_free_credentials(credentials_);
  }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    std::uint64_t bodySize = 0;
    std::string cookie(const std::string& name) const {
      size_t at = head.find("Set-Cookie: " + name + "=");
      if (at == std::string::npos)
        return {};
      at += 13 + name.size();
      return head.substr(at, head.find(';', at) - at);
    }
  };

  // `keepBody` false: the body is counted, not kept.
  Answer request(const std::string& method, const std::string& path, const std::string& cookies,
                 const std::string& form = {}, bool keepBody = true) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!cookies.empty())
      text += "Cookie: " + cookies + "\r\n";
    if (!form.empty())
      text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(form.size()) + "\r\n";
    text += "\r\n" + form;
    if (gnutls_record_send(session_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      die("send failed");
    Answer answer;
    std::string buffer;
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!receive(buffer))
        die("the connection ended before the answer's head");
    answer.head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    answer.status = std::atoi(answer.head.c_str() + 9);
    size_t length = answer.head.find("Content-Length: ");
    if (length == std::string::npos)
      length = answer.head.find("content-length: ");
    std::uint64_t size =
        length == std::string::npos ? 0 : std::strtoull(answer.head.c_str() + length + 16, nullptr, 10);
    answer.bodySize = size;
    std::uint64_t have = buffer.size();
    if (keepBody)
      answer.body = buffer;
    while (have < size) {
      std::string more;
      if (!receive(more))
        die("the connection ended within a body");
      have += more.size();
      if (keepBody)
        answer.body += more;
    }
    return answer;
  }

private:
  bool receive(std::string& into) {
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = gnutls_record_recv(session_, chunk, sizeof chunk);
      if (n > 0) {
        into.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
        continue;
      return false;
    }
  }
  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

std::string urlEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string hiddenToken(const std::string& page) {
  const std::string marker = "name=\"token\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos)
    return {};
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

// The bare baseline: the same bytes as a static response, same TLS, same threads.
// Answered at the second call, as the host answers: a response queued at the first
// call ends the connection after it.
MHD_Result serveStatic(void* cls, MHD_Connection* connection, const char*, const char*, const char*,
                       const char*, size_t*, void** state) {
  static int seen;
  if (!*state) {
    *state = &seen;
    return MHD_YES;
  }
  auto* bytes = static_cast<const std::string*>(cls);
  MHD_Response* response = MHD_create_response_from_buffer(
      bytes->size(), const_cast<char*>(bytes->data()), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "application/octet-stream");
  MHD_Result result = MHD_queue_response(connection, 200, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Daemon* startStatic(const std::string& certPem, const std::string& keyPem,
                        const std::string* body) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_TLS, 0, nullptr,
      nullptr, &serveStatic, const_cast<std::string*>(body), MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&address), MHD_OPTION_HTTPS_MEM_KEY, keyPem.c_str(),
      MHD_OPTION_HTTPS_MEM_CERT, certPem.c_str(), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(256 * 1024), MHD_OPTION_END);
}

// "--serve-static CERT KEY FILE": the baseline in a process of its own, as the host is one:
// prints its port, serves until SIGTERM.
int serveStaticApart(char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  gnutls_global_init();
  const std::string certPem = readFileBytes(argv[2]), keyPem = readFileBytes(argv[3]),
                    body = readFileBytes(argv[4]);
  MHD_Daemon* daemon = startStatic(certPem, keyPem, &body);
  if (!daemon)
    return 1;
  std::printf("static server listening on https://127.0.0.1:%u/\n",
              static_cast<unsigned>(MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port));
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  MHD_stop_daemon(daemon);
  gnutls_global_deinit();
  return 0;
}

// Starts `args` with its output on a pipe and waits (30 s at most) for its
// "... listening on https://127.0.0.1:PORT/" line; the port.
std::uint16_t startListening(std::vector<std::string> args, const std::string& what, pid_t* child) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    die("no pipe");
  *child = ::fork();
  if (*child == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  for (auto deadline = Clock::now() + std::chrono::seconds(30);
       line.find('\n') == std::string::npos && Clock::now() < deadline;) {
    pollfd p{out[0], POLLIN, 0};
    char buffer[256];
    if (::poll(&p, 1, 1000) > 0) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0)
        break;
      line.append(buffer, static_cast<size_t>(n));
    }
  }
  // The read end stays open: the child may print more.
  size_t colon = line.rfind(':');
  if (line.find("listening") == std::string::npos || colon == std::string::npos)
    die(what + " did not start: " + line);
  return static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
}

// SIGTERM, then SIGKILL after 10 s.
void stopChild(pid_t child) {
  ::kill(child, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

long peakKilobytes(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Processor time (user and system) a process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')'); // the name may hold spaces
  if (at == std::string::npos)
    return 0;
  std::istringstream fields(text.substr(at + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i)
    fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

struct Session {
  std::unique_ptr<Connection> connection;
  std::string cookie;
};

// Downloads per second of `sessions` at once, each doing `downloads` of `path` (after
// `open` when given), all bodies checked for their size.
// `server`'s processor time in it is added to `*serverCpu`.
double measure(std::vector<Session>& sessions, int downloads, const std::string& open,
               const std::string& path, std::uint64_t expected, pid_t server = -1,
               double* serverCpu = nullptr) {
  std::atomic<bool> wrong{false};
  const double cpuBefore = server > 0 ? cpuSeconds(server) : 0;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (Session& session : sessions)
    threads.emplace_back([&, s = &session] {
      for (int i = 0; i < downloads; ++i) {
        if (!open.empty() && s->connection->request("GET", open, s->cookie).status != 200)
          wrong = true;
        auto answer = s->connection->request("GET", path, s->cookie, {}, false);
        if (answer.status != 200 || answer.bodySize != expected)
          wrong = true;
      }
    });
  for (std::thread& t : threads)
    t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (server > 0 && serverCpu)
    *serverCpu += cpuSeconds(server) - cpuBefore;
  if (wrong)
    die("a download failed or had the wrong size");
  return static_cast<double>(sessions.size()) * downloads / seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve-static")
    return serveStaticApart(argv);
  int sessionCount = 32, downloads = 8, rounds = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (arg == "--only")
      only = argv[i + 1];
    else if (arg == "--sessions")
      sessionCount = value;
    else if (arg == "--downloads")
      downloads = value;
    else if (arg == "--rounds")
      rounds = value;
  }
  if (sessionCount < 1 || downloads < 1 || rounds < 1 ||
      (!only.empty() && only != "static" && only != "static-apart" && only != "plain" &&
       only != "compressed"))
    die("usage: webmail_host_bench [--sessions N] [--downloads N] [--rounds N] "
        "[--only static|static-apart|plain|compressed]");
  ::signal(SIGPIPE, SIG_IGN);
  gnutls_global_init();

  auto dir = platform::win::TempDirectory::create("/tmp", "webhost-bench");
  if (!dir)
    die(dir.detail());
  const std::string top = dir->path(), root = top + "/srv1";
  machineTop = top;
  std::filesystem::create_directories(root);
  // The host's own account when this runs as root: the host refuses to stay root.
  const struct passwd* account = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  if (::geteuid() == 0 && !account)
    die("no account nobody for the host");
  auto giveToHost = [&](const std::string& path, mode_t mode) {
    if (account && (::chown(path.c_str(), account->pw_uid, account->pw_gid) != 0 ||
                    ::chmod(path.c_str(), mode) != 0))
      die("cannot give " + path + " to the host's account");
  };
  if (account) {
    std::filesystem::permissions(top, std::filesystem::perms(0755));
    const std::string stores = root + "/mapi", temp = root + "/temp";
    if (::mkdir(stores.c_str(), 0700) != 0 || ::chown(stores.c_str(), 0, account->pw_gid) != 0 ||
        ::chmod(stores.c_str(), 02770) != 0 || ::mkdir(temp.c_str(), 0700) != 0)
      die("cannot make the store group's folder");
    giveToHost(temp, 0700);
  }
  platform::win::setMachineRoot(root);
  if (FAILED(MAPIInitialize(nullptr)))
    die("MAPI did not start");
  platform::zipkit::zipProcessInit(nullptr);
  platform::zipkit::unzipProcessInit(nullptr);

  // The attachment: 1 MB of text that compresses as mail text does.
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i)
    text += "Line " + std::to_string(i * 7919 % 100003) + " of the quarterly report, region " +
            std::to_string(i % 17) + ", figures " + std::to_string(i * 31 % 9973) + ".\n";
  text.resize(1u << 20);
  writeFileBytes(top + "/report.txt", text);
  if (ZipOneFile(top + "/report.txt", top + "/report.zip") != 0)
    die("cannot zip the attachment");
  const std::string archive = readFileBytes(top + "/report.zip");

  // One Inflate of it, the cost the compressed download adds at least.
  double inflateMs = 0;
  {
    std::string out(text.size(), '\0');
    std::vector<double> times;
    std::string deflated(compressBound(static_cast<uLong>(text.size())), '\0');
    uLongf deflatedSize = static_cast<uLongf>(deflated.size());
    compress2(reinterpret_cast<Bytef*>(deflated.data()), &deflatedSize,
              reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 5);
    for (int i = 0; i < 20; ++i) {
      auto start = Clock::now();
      uLongf outSize = static_cast<uLongf>(out.size());
      uncompress(reinterpret_cast<Bytef*>(out.data()), &outSize,
                 reinterpret_cast<const Bytef*>(deflated.data()), deflatedSize);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    inflateMs = median(times);
  }

  std::unique_ptr<platform::directory::testing::SlapdServer> slapd;
  {
    auto opened = platform::mapi::StoreBuilder::open();
    if (!opened)
      die(opened.detail());
    platform::mapi::StoreBuilder builder = std::move(opened.value());
    builder.addServer("SRV1");
    platform::mapi::UserLayout user;
    user.alias = user.displayName = "alice";
    builder.addUser(user);
    auto inbox = builder.folder("alice", "Top of Information Store/Inbox");
    if (!inbox)
      die(inbox.detail());
    platform::mapi::MessageLayout plain;
    plain.subject = "plain";
    plain.attachments.resize(1);
    plain.attachments[0].fileName = plain.attachments[0].longFileName = "report.txt";
    plain.attachments[0].data = text;
    platform::mapi::MessageLayout compressed;
    compressed.subject = "compressed";
    compressed.attachments.resize(1);
    compressed.attachments[0].fileName = compressed.attachments[0].longFileName = "report.ZIP";
    compressed.attachments[0].data = archive;
    compressed.attachments[0].props = {platform::mapi::makeLong(PR_ATT_COMPRESSED, 1),
                                       platform::mapi::makeString(PR_ATT_REAL_NAME, "report.txt")};
    if (!builder.addMessage(inbox.value(), plain) || !builder.addMessage(inbox.value(), compressed))
      die("cannot add the messages");

    platform::directory::testing::DirectoryOrganisation organisation(
        platform::directory::testing::DirectoryShape::NewerTree);
    organisation.addSite("Site");
    organisation.addServer("Site", "SRV1");
    organisation.addMailbox("SRV1", "alice");
    platform::directory::testing::SlapdOptions options;
    options.suffixes = {organisation.suffix()};
    options.initialLdif = organisation.ldif();
    auto started = platform::directory::testing::SlapdServer::start(options);
    if (!started)
      die(started.detail());
    slapd = std::move(started.value());
    runningSlapd = slapd.get();
    auto hashed = runTool({"slappasswd", "-s", "alice-bench-pw"});
    if (hashed.exitCode != 0 ||
        !slapd->modify("dn: " + organisation.dnOf("alice") +
                       "\nchangetype: modify\nreplace: userPassword\nuserPassword: " +
                       hashed.output.substr(0, hashed.output.find('\n')) + "\n"))
      die("cannot set the password");
    platform::directory::testing::DirectorySettingsLayout settings;
    settings.servers = {{"DC1", account ? slapd->ldapUri() : slapd->ldapiUri()}};
    settings.defaultServer = "DC1";
    if (account) {
      settings.bindDn = slapd->readerDn();
      settings.password = slapd->readerPassword();
    }
    if (!platform::directory::testing::writeDirectorySettings(settings))
      die("cannot write the directory settings");
    giveToHost(root + "/directory.ini", 0600);
    if (account && platform::win::makeUserHiveFolder(account->pw_uid) != 0)
      die("cannot make the host account's registry folder");
    // The machine's registry, made by root as an install makes it: the account only reads it.
    HKEY machine = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE", &machine) != ERROR_SUCCESS)
      die("cannot make the machine's registry");
    RegCloseKey(machine);
  }
  writeFileBytes(top + "/server.ext", "subjectAltName=IP:127.0.0.1\n");
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", top + "/ca.key",
            "-out", top + "/ca.pem", "-days", "2", "-subj", "/CN=bench CA"},
           {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", top + "/server.key",
            "-out", top + "/server.csr", "-subj", "/CN=127.0.0.1"},
           {"openssl", "x509", "-req", "-in", top + "/server.csr", "-CA", top + "/ca.pem", "-CAkey",
            top + "/ca.key", "-CAcreateserial", "-out", top + "/server.pem", "-days", "2",
            "-extfile", top + "/server.ext"}})
    if (runTool(step).exitCode != 0)
      die("openssl " + step[1] + " failed");
  giveToHost(top + "/server.key", 0600);

  // The host, as built, in the machine root.
  const std::string cert = top + "/server.pem", key = top + "/server.key";
  std::vector<std::string> hostArgs;
  // A profiler to run the host under ("valgrind --tool=callgrind"): BENCH_CHILD_PREFIX.
  if (const char* prefix = std::getenv("BENCH_CHILD_PREFIX"))
    hostArgs = platform::win::splitCommandLine(prefix);
  for (const std::string& arg :
       {std::string(WEBMAIL_HOST_PROGRAM), std::string("--cert"), cert, std::string("--key"), key,
        std::string("--web-root"), std::string(PLIM_SOURCE_DIR) + "/resources/webmail"})
    hostArgs.push_back(arg);
  if (account) {
    hostArgs.push_back("--user");
    hostArgs.push_back(account->pw_name);
  }
  ::setenv("MACHINE_ROOT", root.c_str(), 1); // for the host (this process set its own)
  pid_t host = -1;
  const std::uint16_t hostPort = startListening(hostArgs, "the host", &host);
  hostProcess = host;

  // The baselines, same certificate and threading: in this process, and in one of its own.
  const std::string certPem = readFileBytes(cert), keyPem = readFileBytes(key);
  MHD_Daemon* bare = startStatic(certPem, keyPem, &text);
  if (!bare)
    die("the baseline server did not start");
  const std::uint16_t barePort = MHD_get_daemon_info(bare, MHD_DAEMON_INFO_BIND_PORT)->port;
  pid_t apart = -1;
  const std::uint16_t apartPort = startListening(
      {"/proc/self/exe", "--serve-static", cert, key, top + "/report.txt"}, "the baseline server",
      &apart);
  staticProcess = apart;

  // The sessions: logged in, the two messages' ids found.
  const std::string ca = top + "/ca.pem";
  std::vector<Session> hostSessions(static_cast<size_t>(sessionCount));
  std::vector<Session> bareSessions(static_cast<size_t>(sessionCount));
  std::string plainId, compressedId;
  for (Session& session : hostSessions) {
    session.connection = std::make_unique<Connection>(hostPort, ca);
    auto form = session.connection->request("GET", "/login", {});
    const std::string login = "login=" + form.cookie("login");
    auto done = session.connection->request(
        "POST", "/login", login,
        "token=" + hiddenToken(form.body) + "&username=alice&password=" + urlEncode("alice-bench-pw"));
    if (done.status != 303)
      die("login refused: " + std::to_string(done.status));
    session.cookie = "sid=" + done.cookie("sid");
    if (plainId.empty()) {
      auto inbox = session.connection->request("GET", "/folder?name=Inbox", session.cookie);
      for (auto [subject, id] : {std::pair{"plain", &plainId}, std::pair{"compressed", &compressedId}}) {
        size_t at = inbox.body.find(std::string("\">") + subject + "</a>");
        size_t start = inbox.body.rfind("msg=", at);
        if (at == std::string::npos || start == std::string::npos)
          die("the inbox lacks the message " + std::string(subject));
        *id = inbox.body.substr(start + 4, at - start - 4);
      }
    }
  }
  for (Session& session : bareSessions)
    session.connection = std::make_unique<Connection>(barePort, ca);
  std::vector<Session> apartSessions(static_cast<size_t>(sessionCount));
  for (Session& session : apartSessions)
    session.connection = std::make_unique<Connection>(apartPort, ca);

  // Processor time of the host and of the static server in a process of its own, each
  // over its own downloads: a figure the machine's load moves less than the rates.
  double apartCpu = 0, plainCpu = 0, compressedCpu = 0, unused = 0;
  auto measureStatic = [&](std::vector<Session>& sessions, pid_t server, double* cpu) {
    return measure(sessions, downloads, {}, "/report.txt", text.size(), server, cpu);
  };
  auto measureHost = [&](const std::string& id, double* cpu) {
    return measure(hostSessions, downloads, "/read?msg=" + id, "/attachment?msg=" + id + "&n=1",
                   text.size(), host, cpu);
  };
  const double perRound = static_cast<double>(sessionCount) * downloads;
  if (!only.empty()) {
    std::vector<double> rates;
    double cpu = 0;
    for (int round = 0; round < rounds; ++round)
      rates.push_back(only == "static"         ? measureStatic(bareSessions, -1, &unused)
                      : only == "static-apart" ? measureStatic(apartSessions, apart, &cpu)
                      : measureHost(only == "plain" ? plainId : compressedId, &cpu));
    std::printf("webmail_host_bench: %s alone, %d sessions at once, %d downloads each per round, "
                "%d rounds: %.1f downloads/s (median), server processor time %.2f ms a download; "
                "load average %.1f at the end\n",
                only.c_str(), sessionCount, downloads, rounds, median(rates),
                1000.0 * cpu / (perRound * rounds), loadAverage());
  } else {
    std::vector<double> bareRates, apartRates, plainRates, compressedRates;
    for (int round = 0; round < rounds; ++round) {
      bareRates.push_back(measureStatic(bareSessions, -1, &unused));
      apartRates.push_back(measureStatic(apartSessions, apart, &apartCpu));
      plainRates.push_back(measureHost(plainId, &plainCpu));
      compressedRates.push_back(measureHost(compressedId, &compressedCpu));
    }
    // Time per download as the sessions see it (all at once).
    auto msEach = [&](const std::vector<double>& rates) {
      return 1000.0 * sessionCount / median(rates);
    };
    auto cpuMs = [&](double seconds) { return 1000.0 * seconds / (perRound * rounds); };
    const double bareMs = msEach(bareRates), apartMs = msEach(apartRates),
                 plainMs = msEach(plainRates), compressedMs = msEach(compressedRates);
    std::printf("webmail_host_bench: %d sessions at once, %d downloads each of a 1 MB attachment "
                "per round, %d rounds (medians); load average %.1f at the end\n",
                sessionCount, downloads, rounds, loadAverage());
    std::printf("  static response, bare libmicrohttpd in the clients' process  %8.1f downloads/s  "
                "%6.1f ms each\n",
                median(bareRates), bareMs);
    std::printf("  static response, bare libmicrohttpd in a process of its own  %8.1f downloads/s  "
                "%6.1f ms each  server processor time %.2f ms a download\n",
                median(apartRates), apartMs, cpuMs(apartCpu));
    std::printf("  host, stored plain (read + download)  %8.1f downloads/s  %6.1f ms each  ratio "
                "%.2f over the static response in the clients' process, %.2f over the one in a "
                "process of its own (goal 1.5); host processor time %.2f ms a download (%.2f "
                "times the static server's)\n",
                median(plainRates), plainMs, plainMs / bareMs, plainMs / apartMs, cpuMs(plainCpu),
                cpuMs(plainCpu) / cpuMs(apartCpu));
    std::printf("  host, stored compressed               %8.1f downloads/s  %6.1f ms each  ratio "
                "%.2f over plain + one Inflate (%.1f ms) (goal 1.5); host processor time %.2f ms "
                "a download\n",
                median(compressedRates), compressedMs, compressedMs / (plainMs + inflateMs),
                inflateMs, cpuMs(compressedCpu));
  }

  hostSessions.clear();
  bareSessions.clear();
  apartSessions.clear();
  std::printf("  host peak resident size (VmHWM)      %8.1f MB\n", peakKilobytes(host) / 1024.0);
  stopChild(host);
  stopChild(apart);
  MHD_stop_daemon(bare);
  slapd->stop();
  runningSlapd = nullptr;
  platform::zipkit::zipProcessEnd();
  platform::zipkit::unzipProcessEnd();
  MAPIUninitialize();
  gnutls_global_deinit();
  return 0;
}
