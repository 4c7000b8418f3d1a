// platform/hosts/smtp_host/postfix/postfix_fixture.cpp - Postfix, the SMTP host and a sender, for tests
//
// See the header.
// Beneath: posix_spawn/waitpid, /proc, getpwnam, sockets, the binding store,
//   std::filesystem.

#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"

#include "platform/base/base64.h"
#include "platform/base/hresult.h"
#include "platform/com/unknown.h"
#include "platform/smtp/event_binding_store.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// Sets up a private Postfix with the SMTP host as its milter, sends it mail and collects what is
// delivered. Scene::create makes a scratch folder, installs the host's machine root and starts
// Postfix; a test then binds sinks, calls startHost, sends through SmtpSender and reads the inbox
// with waitForDelivery. Generated messages carry an X-Test-Id header, by which testIdOf matches a
// delivered copy to its original. The Scene owns the host process, Postfix and the folder, and its
// destructor ends them in that order. Child processes are polled with waitpid, which also reaps
// them.
extern char** environ;

namespace postfix_fixture {
namespace {

using platform::fail;
using platform::Result;

constexpr auto kStartTimeout = std::chrono::seconds(60);
// Applied to sending as well as receiving, so a server that hangs fails the test instead of
// blocking it.
constexpr auto kReplyTimeoutSeconds = 60;

// Starts argv[0] with this process's environment and returns its pid, or -1. posix_spawn does not
// search PATH, so argv[0] must be a path, and argv must not be empty.
pid_t spawn(const std::vector<std::string>& argv) {
  // The argument array needs writable char pointers; they point into this copy, which must outlive
  // the call.
  std::vector<std::string> copy = argv;
  std::vector<char*> raw;
  for (std::string& a : copy)
    raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0)
    return -1;
  return pid;
}

// The child's status, or -1 when it did not end in time.
int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 while the child still runs, so the loop can keep its deadline. A child
    // that has ended is reaped here, and its pid must not be waited for again.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return status;
    if (done < 0 && errno != EINTR)
      return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // No real wait status is negative, so callers can test for < 0; exit code 3, for instance, is
  // 768.
  return -1;
}

// Tells only that somebody accepts connections on the loopback port, not who; startHost pairs it
// with listensItself for that reason.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether process `pid` itself holds a socket listening on 127.0.0.1:`port` (IPv4).
// A connect alone cannot tell: the port was only free when it was picked, so another
// test's listener may hold it by now, and a connect from an ephemeral port can meet
// itself when no one listens at all.
bool listensItself(pid_t pid, int port) {
  // Works in two steps: the kernel's table gives the inodes of sockets listening on the port, then
  // the links in the process's fd folder show whether it holds one of them.
  std::set<std::string> listening; // "socket:[inode]" of the port's listeners
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto colon = local.find(':');
    // The local address reads like "0100007F:1F90", with the port in hexadecimal (1F90 is 8080),
    // and state 0A is LISTEN. Only the port is compared, so a listener on another local address
    // matches too.
    if (!fields || state != "0A" || colon == std::string::npos ||
        std::strtol(local.c_str() + colon + 1, nullptr, 16) != port)
      continue;
    listening.insert("socket:[" + inode + "]");
  }
  if (listening.empty())
    return false;
  std::error_code ignored;
  // With the error_code overload a process that has ended, or whose folder may not be read, yields
  // no entries and so counts as not listening.
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    // A descriptor may be closed between listing and reading its link; it is then passed over.
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(fd.path(), unreadable);
    if (!unreadable && listening.count(target.string()))
      return true;
  }
  return false;
}

// Makes CRLF lines of 3 to 14 words. The longest possible line is 14 words of 10 letters and 13
// spaces, 153 bytes, well below SMTP's limit of 998. One word is UTF-8, so the text may need 8-bit
// transport.
std::string randomText(std::mt19937& rng, size_t lines) {
  static constexpr std::string_view kWords[] = {"mail", "gateway", "attachment", "zip",
                                                "report", "message", "quarterly", "figures",
                                                "caf\xC3\xA9", "line", "test", "data"};
  std::string out;
  for (size_t l = 0; l < lines; ++l) {
    size_t words = 3 + rng() % 12;
    for (size_t w = 0; w < words; ++w)
      out += std::string(kWords[rng() % std::size(kWords)]) + (w + 1 < words ? " " : "");
    out += "\r\n";
  }
  return out;
}

std::string base64Lines(std::mt19937& rng, size_t bytes) {
  std::string raw(bytes, '\0');
  for (char& c : raw)
    c = static_cast<char>(rng());
  return platform::base64Lines(raw);
}

// Ends after the Content-Type line without the blank line, so the caller can add further header
// fields and must then close the header itself.
std::string headers(int id, const std::string& subject, const std::string& contentType) {
  return "From: Alice Sender <alice@example.com>\r\nTo: bob@example.org\r\nSubject: " + subject +
         "\r\nMessage-ID: <test-" + std::to_string(id) + "@example.com>\r\nX-Test-Id: " +
         std::to_string(id) + "\r\nMIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n";
}

// Writes the opening delimiter, the part's header and its base64 body, but not the closing
// "--boundary--", which the caller adds after its last part. The text before it must end with a
// line break, or the delimiter would not start a line.
std::string attachment(std::mt19937& rng, const std::string& boundary, const std::string& type,
                       const std::string& disposition, size_t bytes) {
  return "--" + boundary + "\r\nContent-Type: " + type +
         "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: " + disposition +
         "\r\n\r\n" + base64Lines(rng, bytes);
}

} // namespace

// Binds to port 0, as the zeroed address leaves it, so that the kernel picks a free port, and asks
// which one it was. The socket is closed before returning, so the port is not reserved. Returns 0
// on failure.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Runs a program to its end and returns its exit code, or 128 plus the signal number when a signal
// ended it: SIGKILL (9) gives 137. Not starting and running past the timeout are failures, not
// codes.
Result<int> runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  pid_t pid = spawn(argv);
  if (pid < 0)
    return fail(E_FAIL, argv[0] + ": not started");
  int status = waitFor(pid, timeout);
  // After the kill the second wait may block, since SIGKILL cannot be ignored; without it the
  // child would stay a zombie.
  if (status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return fail(E_FAIL, argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + ": overstayed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t startProgram(const std::vector<std::string>& argv) { return spawn(argv); }

// Works only for children of this process. The call that first sees the program ended also reaps
// it and drops its status.
bool programRunning(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

// Asks with SIGTERM and kills only when patience runs out. A pid of 0 or less is refused because
// kill() would take it as a process group, or as every process it may signal.
void stopProgram(pid_t pid, std::chrono::milliseconds patience) {
  if (pid <= 0)
    return;
  ::kill(pid, SIGTERM);
  if (waitFor(pid, patience) < 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

// The "Uid:" line holds the real, effective, saved and file system ids in that order, so a test
// can see that root was given up in all four. Empty when the process is gone.
std::vector<unsigned> uidsOf(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0)
      continue;
    std::istringstream fields(line.substr(4));
    std::vector<unsigned> uids;
    for (unsigned uid; fields >> uid;)
      uids.push_back(uid);
    return uids;
  }
  return {};
}

// Finds direct children only, by going through the numeric folders of /proc and comparing parent
// pids. A process may end during the scan; its stat then reads as empty and is passed over.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::string stat = readFile(entry.path().string() + "/stat");
    size_t close = stat.rfind(')'); // the name in parentheses may hold anything
    if (close == std::string::npos)
      continue;
    // After "123 (some name) S 45 ..." has been cut at the last parenthesis, the first two fields
    // are the state (S) and the parent's pid (45).
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent)
      children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// The result is a long so that -1 can mean "no such account" beside any unsigned uid.
long accountUid(const std::string& name) {
  struct passwd* account = ::getpwnam(name.c_str());
  return account ? static_cast<long>(account->pw_uid) : -1;
}

bool runsAsRoot() { return ::geteuid() == 0; }

// mkdtemp makes the folder with mode 0700; 0755 lets processes of other accounts enter it and
// read. An empty string means failure.
std::string makeOpenFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
  if (!::mkdtemp(pattern.data()) || ::chmod(pattern.c_str(), 0755) != 0)
    return {};
  return pattern;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A /proc file of a process that ends while it is read fails the read itself (ESRCH),
  // which the stream buffer throws: such a file counts as gone.
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Drops a CR only when an LF follows it, so "a\r\nb\rc" becomes "a\nb\rc". This lets a message
// sent with CRLF be compared with a delivered file that has LF.
std::string withLf(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      out += text[i];
  return out;
}

// Returns what follows the first blank line, with LF line ends, and an empty string when there is
// no blank line.
std::string bodyOf(const std::string& message) {
  std::string lf = withLf(message);
  size_t blank = lf.find("\n\n");
  return blank == std::string::npos ? std::string() : lf.substr(blank + 2);
}

int testIdOf(const std::string& message) {
  std::string lf = withLf(message);
  // The search is kept to the header, so an id quoted in the body cannot match. Without a blank
  // line the whole text counts as header.
  std::string head = lf.substr(0, lf.find("\n\n"));
  // The leading newline ties the match to the start of a line; it also means the field is not
  // found on the very first line. A delivered copy has the fields added on its way above it. The
  // 12 skipped below is the length of this pattern.
  size_t at = head.find("\nX-Test-Id: ");
  if (at == std::string::npos)
    return -1;
  return std::atoi(head.c_str() + at + 12);
}

// ---------------------------------------------------------------------------------
// Scene

Result<std::unique_ptr<Scene>> Scene::create(const Paths& paths) {
  // From here on a failed step just returns: the destructor undoes as much as the fields say was
  // done.
  std::unique_ptr<Scene> scene(new Scene());
  scene->paths_ = paths;
  std::string pattern = (std::filesystem::temp_directory_path() / "plim-postfix.XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return fail(E_FAIL, "no scratch folder");
  scene->dir_ = pattern;
  scene->machine_ = pattern + "/machine";
  scene->inbox_ = pattern + "/mail/inbox";
  scene->hostLog_ = scene->machine_ + "/logs/smtp_host.log"; // the account's folder
  std::filesystem::create_directories(scene->machine_);
  // The host's account must reach its machine root.
  ::chmod(pattern.c_str(), 0755);
  // Both ports are free only at the time of asking, and as the first is released before the second
  // is picked, the kernel may give the same one twice.
  scene->smtpPort_ = freePort();
  scene->milterPort_ = freePort();
  if (scene->smtpPort_ == scene->milterPort_)
    scene->milterPort_ = freePort();

  // Installing comes before Postfix and the host start: it registers the modules, creates the
  // virtual server and prepares the machine root for the account the host will run as.
  std::vector<std::string> install = {paths.host, "install", "--machine-root", scene->machine_,
                                      "--user", kHostAccount};
  for (const std::string& m : paths.modules) {
    install.push_back("--module");
    install.push_back(m);
  }
  auto installed = runProgram(install, kStartTimeout);
  if (!installed || *installed != 0)
    return fail(E_FAIL, "smtp_host install failed (its lines are above)");

  auto started = runProgram({"/bin/bash", paths.script, "start", scene->dir_,
                             std::to_string(scene->smtpPort_), std::to_string(scene->milterPort_),
                             "example.org", "example.com", "example.net"},
                            kStartTimeout);
  // Set before the result is checked, so that the destructor also stops a Postfix that came up
  // only in part.
  scene->postfixStarted_ = true;
  if (!started || *started != 0)
    return fail(E_FAIL, "Postfix did not start; see " + scene->dir_ + "/maillog");
  return scene;
}

// The host stops before Postfix, and the folder goes last because both still use files in it.
// Setting PLIM_KEEP_POSTFIX keeps the folder, and with it the logs that the failure texts name.
Scene::~Scene() {
  if (host_ > 0)
    (void)stopHost();
  if (postfixStarted_)
    (void)runProgram({"/bin/bash", paths_.script, "stop", dir_}, std::chrono::seconds(60));
  if (!dir_.empty() && !std::getenv("PLIM_KEEP_POSTFIX")) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// Starts a second smtpd that bypasses the milter on the first call and returns the same port
// afterwards. A failed start is not remembered, so the next call tries again.
Result<int> Scene::plainSmtpPort() {
  if (plainPort_ > 0)
    return plainPort_;
  int port = freePort();
  auto added =
      runProgram({"/bin/bash", paths_.script, "plain", dir_, std::to_string(port)}, kStartTimeout);
  if (!added || *added != 0)
    return fail(E_FAIL, "no smtpd without the milter; see " + dir_ + "/maillog");
  plainPort_ = port;
  return port;
}

Result<void> Scene::clearBindings() {
  auto store = platform::smtp::eventBindingStoreOf(machine_);
  if (!store)
    return store.failure();
  // The source is derived from the service's GUID and the number 1, the same as in bindSink; if
  // the two differed, bindings made there would not be found here.
  std::string source =
      platform::smtp::bindingGuidText(platform::smtp::indexedGuid(GUID_SMTPSVC_SOURCE, 1));
  std::vector<platform::smtp::EventBinding> all;
  if (HRESULT hr = (*store)->list(source, platform::smtp::bindingGuidText(
                                              CATID_SMTP_TRANSPORT_PRECATEGORIZE),
                                  &all);
      FAILED(hr))
    return fail(hr, "bindings not listed");
  // The list was copied out beforehand, so removing does not disturb the iteration. The first
  // failure ends it and leaves the later bindings in place.
  for (const auto& b : all)
    if (HRESULT hr = (*store)->remove(b.source, b.eventType, b.id); FAILED(hr))
      return fail(hr, "binding not removed");
  return {};
}

// Saves an enabled binding of sinkClass to the precategorize event of virtual server 1. The new
// GUID as id keeps repeated calls from replacing one another, so the same class can be bound
// several times.
Result<void> Scene::bindSink(const std::string& sinkClass,
                             const std::vector<std::pair<std::string, std::string>>& properties,
                             LONG priority) {
  auto store = platform::smtp::eventBindingStoreOf(machine_);
  if (!store)
    return store.failure();
  platform::smtp::EventBinding b;
  b.id = platform::smtp::bindingGuidText(platform::com::newGuid());
  b.sourceType = platform::smtp::bindingGuidText(GUID_SMTP_SOURCE_TYPE);
  b.source = platform::smtp::bindingGuidText(platform::smtp::indexedGuid(GUID_SMTPSVC_SOURCE, 1));
  b.eventType = platform::smtp::bindingGuidText(CATID_SMTP_TRANSPORT_PRECATEGORIZE);
  b.sinkClass = sinkClass;
  b.displayName = "test";
  b.enabled = true;
  // Priority belongs to the source's properties, apart from those handed to the sink, and is
  // stored as text with its type beside it.
  b.sourceProperties.push_back({"Priority", VT_I4, std::to_string(priority)});
  b.sinkProperties.push_back({"SMTPServerInstanceNumber", VT_BSTR, "1"});
  // The caller's properties are stored as strings, after the instance number.
  for (const auto& [name, value] : properties)
    b.sinkProperties.push_back({name, VT_BSTR, value});
  if (HRESULT hr = (*store)->save(b); FAILED(hr))
    return fail(hr, "binding not saved");
  return {};
}

// Returns only once the host itself listens, so a test may send mail at once. One host at a time:
// stopHost must come before another start.
Result<void> Scene::startHost(unsigned threads, const std::vector<std::string>& options) {
  if (host_ > 0)
    return fail(E_UNEXPECTED, "the host runs already");
  std::vector<std::string> argv{paths_.host, "run", "--socket",
                                "inet:" + std::to_string(milterPort_) + "@127.0.0.1",
                                "--machine-root", machine_, "--log", hostLog_, "--threads",
                                std::to_string(threads), "--timeout", "60", "--user",
                                kHostAccount};
  // The extra options come after the defaults on the command line.
  argv.insert(argv.end(), options.begin(), options.end());
  host_ = spawn(argv);
  if (host_ < 0)
    return fail(E_FAIL, "smtp_host not started");
  // At most 1000 rounds with a pause of 10 ms, so roughly ten seconds. Ownership of the port is
  // checked before connecting, so that another program's listener is not taken for the host; a
  // host that has ended fails at once instead of using up the rounds.
  for (int i = 0; i < 1000; ++i) {
    if (listensItself(host_, milterPort_) && accepts(milterPort_))
      return {};
    if (!hostRunning())
      return fail(E_FAIL, "smtp_host ended at start; see " + hostLog_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail(E_FAIL, "smtp_host does not listen; see " + hostLog_);
}

bool Scene::hostRunning() {
  if (host_ <= 0)
    return false;
  int status = 0;
  return ::waitpid(host_, &status, WNOHANG) == 0;
}

Result<int> Scene::stopHost(std::chrono::milliseconds patience) {
  if (host_ <= 0)
    return fail(E_UNEXPECTED, "no host");
  // host_ is cleared first, so whatever the outcome the scene counts as without a host and
  // startHost may be called again.
  pid_t pid = std::exchange(host_, -1);
  ::kill(pid, SIGTERM);
  int status = waitFor(pid, patience);
  if (status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return fail(E_FAIL, "smtp_host did not stop on SIGTERM");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Empties the three folders of the Maildir, so that a later waitForDelivery counts only new mail.
// Folders that do not exist yet are passed over.
void Scene::clearInbox() {
  std::error_code ignored;
  for (const char* sub : {"/new", "/cur", "/tmp"})
    for (const auto& entry : std::filesystem::directory_iterator(inbox_ + sub, ignored))
      std::filesystem::remove(entry.path(), ignored);
}

// Returns as soon as "new" holds at least count files, or at the deadline with whatever is there,
// so the caller must check the number. Maildir delivery moves a finished file into "new", so a
// listed file is complete. The order is the directory's, not that of sending.
std::vector<std::string> Scene::waitForDelivery(size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> files;
  for (;;) {
    // Each round lists the folder afresh; without this, files seen earlier would be counted twice.
    files.clear();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(inbox_ + "/new", ignored))
      files.push_back(entry.path().string());
    if (files.size() >= count || std::chrono::steady_clock::now() >= deadline)
      return files;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------------------------
// SmtpSender

Result<SmtpSender> SmtpSender::connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{kReplyTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return fail(E_FAIL, "smtp: no connection to port " + std::to_string(port));
  }
  // The sender owns the socket from here, so the failures below close it by its destructor.
  SmtpSender sender(fd);
  auto greeting = sender.reply();
  if (!greeting || greeting->substr(0, 3) != "220")
    return fail(E_FAIL, "smtp: no greeting");
  if (auto hello = sender.command("EHLO sender.example.com", 250); !hello)
    return hello.failure();
  return sender;
}

// Leaves -1 behind in the source, whose destructor then closes nothing. Bytes already read move
// along, as they belong to the same connection.
SmtpSender::SmtpSender(SmtpSender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

SmtpSender::~SmtpSender() {
  if (fd_ >= 0)
    ::close(fd_);
}

Result<std::string> SmtpSender::reply() {
  // A reply is lines "NNN-..." ending with "NNN ...".
  std::string all;
  // A round either reads a chunk or takes one line from pending_, and 1000 rounds end a reply that
  // never finishes.
  for (int guard = 0; guard < 1000; ++guard) {
    size_t end = pending_.find("\r\n");
    if (end == std::string::npos) {
      char chunk[4096];
      ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0)
        return fail(E_FAIL, "smtp: the server went away");
      pending_.append(chunk, static_cast<size_t>(got));
      continue;
    }
    std::string line = pending_.substr(0, end);
    // Bytes beyond this line stay in pending_ for the next round or the next reply, since one read
    // may bring several lines.
    pending_.erase(0, end + 2);
    all += line + "\n";
    // "250-SIZE" goes on and "250 HELP" ends the reply. A line shorter than four characters has no
    // room for the mark and ends it too.
    if (line.size() < 4 || line[3] != '-')
      return all;
  }
  return fail(E_FAIL, "smtp: a reply without end");
}

// Sends one line and waits for its answer, so commands are never pipelined. The expected code must
// match exactly: 251 is a failure where 250 was asked for.
Result<void> SmtpSender::command(const std::string& line, int expect) {
  std::string text = line + "\r\n";
  if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return fail(E_FAIL, "smtp: sending '" + line + "' failed");
  auto answer = reply();
  if (!answer)
    return answer.failure();
  // atoi stops at the first character that is not a digit, so of a reply of several lines it reads
  // the code of the first.
  if (std::atoi(answer->c_str()) != expect)
    return fail(E_FAIL, "smtp: '" + line + "' got " + *answer);
  return {};
}

Result<void> SmtpSender::send(const std::string& from, const std::vector<std::string>& to,
                              const std::string& content) {
  // The size declared as clients that speak ESMTP declare it.
  if (auto r = command("MAIL FROM:<" + from + "> SIZE=" + std::to_string(content.size()), 250); !r)
    return r;
  // One refused recipient ends the sending, with the transaction left open on the server.
  for (const std::string& rcpt : to)
    if (auto r = command("RCPT TO:<" + rcpt + ">", 250); !r)
      return r;
  if (auto r = command("DATA", 354); !r)
    return r;
  std::string data;
  data.reserve(content.size() + content.size() / 50 + 8);
  bool lineStart = true;
  for (char c : content) {
    // A dot at the start of a line is doubled, as SMTP demands: ".x" goes out as "..x" and the
    // server takes one off again. Without it a line with a single dot would end the message early.
    if (lineStart && c == '.')
      data += '.';
    data += c;
    lineStart = c == '\n';
  }
  // The final dot must stand on a line of its own, so content without a closing CRLF gets one; the
  // delivered body is then longer by that line break.
  if (!data.ends_with("\r\n"))
    data += "\r\n";
  data += ".";
  size_t done = 0;
  // A large message rarely fits the socket's buffer at once, so send may take only a part and the
  // loop goes on from there.
  while (done < data.size()) {
    ssize_t sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent <= 0)
      return fail(E_FAIL, "smtp: sending the data failed");
    done += static_cast<size_t>(sent);
  }
  // The empty command supplies the CRLF after the dot, which completes the end mark, and then
  // waits for the server's verdict on the message.
  return command("", 250);
}

void SmtpSender::quit() { (void)command("QUIT", 221); }

// ---------------------------------------------------------------------------------
// Messages

std::vector<TestMessage> makeMessages(int count, const std::string& fixtures) {
  // A fixed seed keeps the messages the same from one run to the next, so a failure can be
  // repeated.
  std::mt19937 rng(20090728);
  std::vector<std::string> fixtureFiles;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures))
    fixtureFiles.push_back(entry.path().string());
  // Directory order is unspecified; sorting gives an id the same fixture on different machines.
  std::sort(fixtureFiles.begin(), fixtureFiles.end());
  std::vector<TestMessage> out;
  for (int id = 1; id <= count; ++id) {
    TestMessage m;
    m.id = id;
    std::string b = "=_boundary_" + std::to_string(id);
    // The kinds take turns by id: 1 is multipart, 2 alternative, 3 rfc2231, 4 signed, 5 a fixture
    // and 6 plain, then over again. A count of at least 6 covers them all.
    switch (id % 6) {
    case 0:
      m.kind = "plain";
      m.content = headers(id, "Plain " + std::to_string(id), "text/plain; charset=utf-8") +
                  "Content-Transfer-Encoding: 8bit\r\n\r\n" + randomText(rng, 5 + rng() % 40);
      break;
    case 1: {
      m.kind = "multipart";
      m.content = headers(id, "Attachments", "multipart/mixed; boundary=\"" + b + "\"") + "\r\n" +
                  "--" + b + "\r\nContent-Type: text/plain\r\n\r\n" + randomText(rng, 4) + "\r\n";
      int parts = 1 + static_cast<int>(rng() % 3);
      for (int p = 0; p < parts; ++p)
        m.content += attachment(rng, b, "application/octet-stream; name=\"file" +
                                            std::to_string(p) + ".bin\"",
                                "attachment; filename=\"file" + std::to_string(p) + ".bin\"",
                                100 + rng() % 200000);
      m.content += "--" + b + "--\r\n";
      break;
    }
    case 2: {
      m.kind = "alternative";
      // The inner boundary extends the outer one, so an inner delimiter line also begins with the
      // outer delimiter; only a parser that compares whole lines keeps them apart.
      std::string inner = b + "_alt";
      m.content = headers(id, "Alternatives", "multipart/mixed; boundary=\"" + b + "\"") +
                  "\r\n--" + b + "\r\nContent-Type: multipart/alternative; boundary=\"" + inner +
                  "\"\r\n\r\n--" + inner + "\r\nContent-Type: text/plain\r\n\r\n" +
                  randomText(rng, 3) + "--" + inner + "\r\nContent-Type: text/html\r\n\r\n<p>" +
                  randomText(rng, 3) + "</p>\r\n--" + inner + "--\r\n" +
                  attachment(rng, b, "application/pdf", "attachment; filename=\"report.pdf\"",
                             5000 + rng() % 50000) +
                  "--" + b + "--\r\n";
      break;
    }
    case 3:
      m.kind = "rfc2231";
      m.content =
          headers(id, "=?utf-8?Q?R=C3=A9sum=C3=A9?=", "multipart/mixed; boundary=\"" + b + "\"") +
          "\r\n--" + b + "\r\nContent-Type: text/plain\r\n\r\nNames.\r\n" +
          attachment(rng, b, "application/pdf",
                     "attachment;\r\n filename*0*=utf-8''r%C3%A9sum%C3%A9%20;\r\n filename*1=\"de "
                     "l'ann\xC3\xA9" "e.pdf\"",
                     3000 + rng() % 30000) +
          "--" + b + "--\r\n";
      break;
    case 4: {
      m.kind = "signed";
      std::string inner = b + "_body";
      m.content = headers(id, "Signed", "multipart/signed; protocol=\"application/pkcs7-signature\";"
                                        " micalg=sha-256;\r\n boundary=\"" + b + "\"") +
                  "\r\n--" + b + "\r\nContent-Type: multipart/mixed; boundary=\"" + inner +
                  "\"\r\n\r\n--" + inner + "\r\nContent-Type: text/plain\r\n\r\n" +
                  randomText(rng, 4) +
                  attachment(rng, inner, "application/msword", "attachment; filename=\"c.doc\"",
                             2000 + rng() % 20000) +
                  "--" + inner + "--\r\n\r\n" +
                  attachment(rng, b, "application/pkcs7-signature; name=\"smime.p7s\"",
                             "attachment; filename=\"smime.p7s\"", 1500) +
                  "--" + b + "--\r\n";
      break;
    }
    default: {
      m.kind = "fixture";
      // Ids 5, 11 and 17 take files 0, 1 and 2, starting over after the last one. The fixtures
      // folder must hold at least one file as soon as count reaches 5.
      const std::string& file = fixtureFiles[static_cast<size_t>(id / 6) % fixtureFiles.size()];
      // The two fields go on top of the file's own header, so the fixture must begin with header
      // lines.
      m.content = "X-Test-Id: " + std::to_string(id) + "\r\nMessage-ID: <test-" +
                  std::to_string(id) + "@example.com>\r\n" + readFile(file);
      break;
    }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Builds a message of about size bytes by filling one attachment; the result is close, not exact.
// The id is the seed, so the same id and size give the same message.
TestMessage makeSizedMessage(int id, size_t size) {
  std::mt19937 rng(static_cast<unsigned>(id));
  std::string b = "=_sized_" + std::to_string(id);
  TestMessage m;
  m.id = id;
  m.kind = "sized";
  m.content = headers(id, "Sized", "multipart/mixed; boundary=\"" + b + "\"") + "\r\n--" + b +
              "\r\nContent-Type: text/plain\r\n\r\n" + randomText(rng, 5);
  // Counts what is written already and allows 300 bytes for the attachment's header and the
  // closing delimiter.
  size_t overhead = m.content.size() + 300;
  // Base64 turns 3 bytes into 4 characters, and each 76 characters take 78 with their CRLF. With
  // 99000 bytes left, 74250 and then 72346 raw bytes result, which encode to about 99000 again. A
  // size below the overhead gets 16 bytes, as the unsigned subtraction would wrap around.
  size_t raw = size > overhead ? (size - overhead) * 3 / 4 * 76 / 78 : 16;
  m.content += attachment(rng, b, "application/octet-stream", "attachment; filename=\"data.bin\"",
                          raw) +
               "--" + b + "--\r\n";
  return m;
}

} // namespace postfix_fixture
