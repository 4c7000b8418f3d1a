// platform/directory/testing/slapd_server.cpp - starting, loading and stopping a test slapd
//
// Beneath: posix_spawnp with argument vectors; waitpid polled with bounded waits;
//   a TCP connect to the port and the ldapi socket tell that the server is ready.

#include "platform/directory/testing/slapd_server.h"

#include "platform/win/machine_root.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a throwaway slapd for tests: a configuration and databases are laid out in a fresh
// temporary folder, loaded offline with slapadd, then served on a loopback port and an ldapi
// socket. start() returns the object only once both listeners accept a connection; add() and
// modify() then run the LDAP command-line tools against the socket, authenticated by the caller's
// uid and gid. Files, logs and databases lie in that one folder, which stop() removes after the
// process has ended, so an early error return cleans up through the destructor.
// writeDirectorySettings stands apart and writes the directory.ini that names the directory
// servers.
extern char **environ;

namespace platform::directory::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The texts "within 15 s" and "within 120 s" in start() and runTool() repeat these limits as
// literals, so change them together.
constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kToolWait = std::chrono::seconds(120);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr int kPortAttempts = 5;

#ifndef PLIM_DIRECTORY_SCHEMA_DIR
#error "PLIM_DIRECTORY_SCHEMA_DIR must name platform/directory/schema"
#endif

// Each byte gives two digits, so randomHex(16) yields 32 characters that need no quoting in
// slapd.conf or LDIF.
std::string randomHex(size_t bytes) {
  std::string out;
  std::ifstream random("/dev/urandom", std::ios::binary);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(random.get());
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// An ldapi URL carries the socket path where a host would stand, so its slashes must be escaped
// too: "/tmp/a" becomes "%2Ftmp%2Fa". The unsigned loop variable keeps isalnum and the shift
// within range for bytes above 127.
std::string percentEscape(const std::string &path) {
  std::string out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Gives DNs a form that compares bytewise: "DC=Example, DC=org" becomes "dc=example,dc=org".
// Spaces inside values vanish as well, so both sides of a comparison must pass through here.
std::string lowerNoSpaces(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ')
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool writeFile(const std::string &path, const std::string &text, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The fchmod below
  // sets the exact mode, because open's mode is cut by the umask and is ignored for a file that
  // already exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return false;
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a delayed write error, so its result decides too.
  return ::close(fd) == 0;
}

// Keeps error messages short by quoting only the end of a log; a log that cannot be opened gives
// an empty string.
std::string tail(const std::string &path, size_t bytes = 2000) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Waits up to `limit` for `pid`; true with `status` when it ended.
bool waitForExit(pid_t pid, Clock::duration limit, int &status) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // WNOHANG returns 0 while the child runs, which leads to the deadline test and a short sleep.
    // The child is asked before the clock, so even a zero limit notices one that has already
    // ended.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return true;
    // With an error such as ECHILD there is nothing left to wait for; `status` then keeps the
    // value the caller gave it.
    if (done < 0 && errno != EINTR)
      return true;
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts argv[0], looked up in PATH, without a shell, so arguments need no quoting. Returns -1 if
// it could not be started; otherwise the caller must reap the child.
pid_t spawn(const std::vector<std::string> &argv, const std::string &logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets repeated starts of slapd share one log. Descriptor 1 must be opened before it
  // is duplicated onto 2, as the actions run in the order added.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char *> args;
  for (const auto &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  // The array only borrows the strings of `argv` and must end in a null pointer, as exec requires.
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before slapd binds, so another process can take the port in between; start()
// therefore tries several times. Returns 0 on failure.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Whether the server listens on the Unix socket at `path`: the file is there once it is
// bound, some moments before the server listens on it.
bool socketAnswers(const std::string &path) {
  sockaddr_un address{};
  // The path and its terminating null must both fit into sun_path, hence >= and the size() + 1
  // copied below.
  if (path.size() >= sizeof(address.sun_path))
    return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// The top entry of a suffix, from its first RDN.
std::string topEntry(const std::string &suffix) {
  // For "DC=example,DC=org" equals is 2 and comma is 10, so the type is "dc" and the value is the
  // 7 characters "example". A suffix of one RDN, such as "o=Org", has no comma and takes the rest
  // of the string.
  size_t equals = suffix.find('=');
  size_t comma = suffix.find(',');
  std::string type = lowerNoSpaces(suffix.substr(0, equals));
  std::string value = suffix.substr(equals + 1, comma == std::string::npos ? std::string::npos
                                                                           : comma - equals - 1);
  std::string ldif = "dn: " + suffix + "\n";
  if (type == "dc")
    ldif += "objectClass: domain\ndc: " + value + "\n";
  else if (type == "o")
    ldif += "objectClass: organization\no: " + value + "\n";
  else if (type == "ou")
    ldif += "objectClass: organizationalUnit\nou: " + value + "\n";
  else
    ldif += "objectClass: container\ncn: " + value + "\n";
  return ldif + "\n";
}

// Splits LDIF records by the suffix their DN ends with.
std::vector<std::string> partition(const std::string &ldif,
                                   const std::vector<std::string> &suffixes) {
  // parts[i] belongs to suffixes[i]; start() relies on this to pair a part with its database.
  std::vector<std::string> parts(suffixes.size());
  std::vector<std::string> keys;
  for (const auto &suffix : suffixes)
    keys.push_back(lowerNoSpaces(suffix));
  std::istringstream in(ldif);
  std::string record;
  std::string line;
  auto flush = [&] {
    if (record.empty())
      return;
    // Only a record whose first line starts with "dn:" is assigned; others, and those below none
    // of the suffixes, are dropped. The DN is read from that first line alone, so it must not be
    // folded.
    size_t start = record.rfind("dn:", 0) == 0 ? 3 : std::string::npos;
    if (start != std::string::npos) {
      std::string dn = lowerNoSpaces(record.substr(start, record.find('\n') - start));
      // The first matching suffix wins. A DN below "CN=Configuration,DC=example,DC=org" also ends
      // with "DC=example,DC=org", so the longer suffix must come earlier in the list.
      for (size_t i = 0; i < keys.size(); ++i) {
        if (dn.size() >= keys[i].size() &&
            dn.compare(dn.size() - keys[i].size(), keys[i].size(), keys[i]) == 0) {
          parts[i] += record + "\n";
          break;
        }
      }
    }
    record.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") {
      flush();
      continue;
    }
    // Comment lines are left out without ending the record they stand in.
    if (line[0] == '#')
      continue;
    record += line + "\n";
  }
  // The last record may have no blank line after it.
  flush();
  return parts;
}

} // namespace

Result<std::unique_ptr<SlapdServer>> SlapdServer::start(const SlapdOptions &options) {
  if (options.suffixes.empty())
    return fail(E_INVALIDARG, "slapd: no suffix");
  std::unique_ptr<SlapdServer> server(new SlapdServer);
  std::string pattern = (fs::temp_directory_path() / "plim-slapd.XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return fail(E_FAIL, "slapd: mkdtemp failed: " + std::string(std::strerror(errno)));
  // Recorded straight after mkdtemp, so that any later error return removes the folder through the
  // destructor.
  server->folder_ = pattern;
  server->confPath_ = server->folder_ + "/slapd.conf";
  server->socketPath_ = server->folder_ + "/ldapi";
  server->readerDn_ = "cn=reader," + options.suffixes.front();
  server->readerPassword_ = randomHex(16);
  std::string rootPassword = randomHex(16);
  // This is the identity slapd gives a client that binds with SASL EXTERNAL over ldapi. It is
  // built from the effective ids, and add() and modify() depend on it for their write access.
  std::string self = "gidNumber=" + std::to_string(::getegid()) +
                     "+uidNumber=" + std::to_string(::geteuid()) +
                     ",cn=peercred,cn=external,cn=auth";
  std::string schemaDir = PLIM_DIRECTORY_SCHEMA_DIR;

  std::ostringstream conf;
  // The order matters: cosine builds on core, and inetorgperson on cosine.
  conf << "include /etc/ldap/schema/core.schema\n"
       << "include /etc/ldap/schema/cosine.schema\n"
       << "include /etc/ldap/schema/inetorgperson.schema\n"
       << "include " << schemaDir << "/exchange.schema\n"
       << "modulepath /usr/lib/ldap\n"
       << "moduleload back_mdb\n"
       << "pidfile " << server->folder_ << "/slapd.pid\n"
       << "argsfile " << server->folder_ << "/slapd.args\n";
  // A root DSE text given by the caller takes precedence over the namingContexts option; with
  // neither, slapd serves only its built-in one.
  if (!options.rootDseLdif.empty()) {
    std::string rootDse = server->folder_ + "/rootdse.ldif";
    if (!writeFile(rootDse, options.rootDseLdif, 0600))
      return fail(E_FAIL, "slapd: cannot write " + rootDse);
    conf << "rootDSE " << rootDse << "\n";
  } else if (options.namingContexts) {
    conf << "rootDSE " << schemaDir << "/rootdse.ldif\n";
  }
  // Without this line slapd cuts a search off at its default of 500 entries. The settings from
  // here to the first "database" line are global and apply to all the databases.
  conf << "sizelimit unlimited\n"
       << "access to dn.base=\"\" by * read\n"
       << "access to dn.base=\"cn=Subschema\" by * read\n";
  // slapd uses the first access rule that matches an entry, so the caller's rules must stand
  // before the catch-all below.
  for (const auto &rule : options.accessRules) {
    std::string text = rule;
    // 8 and 6 are the lengths of the placeholders "<reader>" and "<self>". Each search starts
    // again from the front, so the text put in must not contain the placeholder itself.
    for (size_t at; (at = text.find("<reader>")) != std::string::npos;)
      text.replace(at, 8, server->readerDn_);
    for (size_t at; (at = text.find("<self>")) != std::string::npos;)
      text.replace(at, 6, self);
    conf << "access to " << text << "\n";
  }
  // Anonymous clients get "auth" because a simple bind begins as anonymous and must be allowed to
  // check the password; it does not let them read entries.
  conf
       << "access to * by dn.exact=\"" << self << "\" write by dn.exact=\"" << server->readerDn_
       << "\" read by anonymous auth by * none\n";
  // Databases are declared in the caller's order, and slapd wants a suffix that lies below another
  // one declared first, the same order partition() needs. The mdb directory must exist before a
  // tool or the server opens it.
  for (size_t i = 0; i < options.suffixes.size(); ++i) {
    std::string db = server->folder_ + "/db" + std::to_string(i);
    fs::create_directory(db);
    conf << "database mdb\n"
         << "maxsize 1073741824\n"
         << "suffix \"" << options.suffixes[i] << "\"\n"
         << "rootdn \"cn=admin," << options.suffixes[i] << "\"\n"
         << "rootpw " << rootPassword << "\n"
         << "directory " << db << "\n";
  }
  if (!writeFile(server->confPath_, conf.str(), 0600))
    return fail(E_FAIL, "slapd: cannot write " + server->confPath_);

  // Suffix entries come first, then the reader below the first suffix, then the caller's entries,
  // so that parents precede their children.
  std::string initial;
  for (const auto &suffix : options.suffixes)
    initial += topEntry(suffix);
  initial += "dn: " + server->readerDn_ +
             "\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: reader\n"
             "userPassword: " +
             server->readerPassword_ + "\n\n";
  initial += options.initialLdif;
  auto parts = partition(initial, options.suffixes);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty())
      continue;
    std::string file = server->folder_ + "/initial" + std::to_string(i) + ".ldif";
    if (!writeFile(file, parts[i], 0600))
      return fail(E_FAIL, "slapd: cannot write " + file);
    // slapadd writes the database files directly, so this must be finished before slapd starts. -b
    // selects the database by its suffix.
    auto loaded = server->runTool(
        {"slapadd", "-q", "-f", server->confPath_, "-b", options.suffixes[i], "-l", file},
        "slapadd");
    if (!loaded)
      return loaded.failure();
  }

  std::string log = server->folder_ + "/slapd.log";
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    int port = freeLoopbackPort();
    if (port == 0)
      continue;
    std::string urls = "ldap://127.0.0.1:" + std::to_string(port) + "/ " + server->ldapiUri();
    pid_t pid = spawn({"slapd", "-d", "0", "-f", server->confPath_, "-h", urls}, log);
    if (pid < 0)
      return fail(E_FAIL, "slapd: cannot start slapd: " + std::string(std::strerror(errno)));
    server->pid_ = pid;
    server->port_ = port;
    auto deadline = Clock::now() + kStartWait;
    bool exited = false;
    while (Clock::now() < deadline) {
      int status = 0;
      // Checking for an exit first catches a slapd that gave up, for instance because the port was
      // taken, without waiting out the deadline.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      // The port alone proves little, since a stranger holding it would answer as well; the socket
      // lies in this server's own folder.
      if (portAnswers(port) && socketAnswers(server->socketPath_))
        return server;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      server->stop();
      return fail(E_FAIL, "slapd: not ready within 15 s: " + tail(log));
    }
    // waitpid has already reaped this process, so its id must not remain for stop() to signal.
    server->pid_ = -1; // the port was taken meanwhile, or the configuration is wrong
  }
  // The log is read here before `server` goes out of scope and its folder is deleted.
  return fail(E_FAIL, "slapd: did not start: " + tail(log));
}

SlapdServer::~SlapdServer() { stop(); }

// May be called repeatedly: pid_ and folder_ are reset, so a second call, such as the
// destructor's, does nothing. The process is ended before its folder goes, with SIGTERM first to
// let slapd close its databases and SIGKILL if it outlasts kStopWait.
void SlapdServer::stop() {
  if (pid_ > 0) {
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (!waitForExit(pid_, kStopWait, status)) {
      ::kill(pid_, SIGKILL);
      waitForExit(pid_, kStopWait, status);
    }
    pid_ = -1;
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    folder_.clear();
  }
}

std::string SlapdServer::ldapUri() const {
  return "ldap://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string SlapdServer::ldapiUri() const { return "ldapi://" + percentEscape(socketPath_); }

Result<void> SlapdServer::runTool(const std::vector<std::string> &argv, const std::string &what) {
  // The counter gives each run a log of its own, even when the same tool runs again.
  std::string log = folder_ + "/" + what + std::to_string(++toolRuns_) + ".log";
  pid_t pid = spawn(argv, log);
  if (pid < 0)
    return fail(E_FAIL, what + ": cannot start: " + std::strerror(errno));
  int status = 0;
  if (!waitForExit(pid, kToolWait, status)) {
    ::kill(pid, SIGKILL);
    // Reaps the killed tool so that it does not linger as a zombie.
    waitForExit(pid, kStopWait, status);
    return fail(E_FAIL, what + ": did not finish within 120 s: " + tail(log));
  }
  // A tool ended by a signal counts as failed too, not only one with a nonzero exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(E_FAIL,
                what + ": exit status " + std::to_string(WEXITSTATUS(status)) + ": " + tail(log));
  return {};
}

Result<void> SlapdServer::add(const std::string &ldif) {
  // toolRuns_ + 1 is the number runTool() is about to take, so add3.ldif goes with ldapadd3.log.
  std::string file = folder_ + "/add" + std::to_string(toolRuns_ + 1) + ".ldif";
  if (!writeFile(file, ldif, 0600))
    return fail(E_FAIL, "ldapadd: cannot write " + file);
  // Needs a running server, as the entries go through its socket. ldapadd stops at the first
  // error, and entries added before it stay.
  return runTool({"ldapadd", "-Q", "-Y", "EXTERNAL", "-H", ldapiUri(), "-f", file}, "ldapadd");
}

// Takes LDIF change records and otherwise works as add() does, with the same identity and
// numbering.
Result<void> SlapdServer::modify(const std::string &ldif) {
  std::string file = folder_ + "/modify" + std::to_string(toolRuns_ + 1) + ".ldif";
  if (!writeFile(file, ldif, 0600))
    return fail(E_FAIL, "ldapmodify: cannot write " + file);
  return runTool({"ldapmodify", "-Q", "-Y", "EXTERNAL", "-H", ldapiUri(), "-f", file},
                 "ldapmodify");
}

Result<void> writeDirectorySettings(const DirectorySettingsLayout &fixture) {
  std::ostringstream text;
  text << "; directory servers of this test machine\n[Servers]\n";
  for (const auto &server : fixture.servers)
    text << server.name << "=" << server.uri << "\n";
  text << "[Directory]\n";
  if (!fixture.defaultServer.empty())
    text << "DefaultServer=" << fixture.defaultServer << "\n";
  if (fixture.maxValueRange > 0)
    text << "MaxValueRange=" << fixture.maxValueRange << "\n";
  // These lines belong to [Directory] and so must come before the optional [Credentials] header.
  text << "ConnectTimeout=5\nOperationTimeout=30\n";
  if (!fixture.bindDn.empty())
    text << "[Credentials]\nBindDN=" << fixture.bindDn << "\nPassword=" << fixture.password << "\n";
  std::string root = platform::win::machineRoot();
  // An error here is not reported by itself; if the folder is missing, writeFile below fails.
  std::error_code ignored;
  fs::create_directories(root, ignored);
  std::string path = platform::win::machinePath("directory.ini");
  ::unlink(path.c_str());
  // The old file was unlinked first, so this creates a new one with the requested mode, and a
  // symbolic link left at the path does not make O_NOFOLLOW refuse it.
  if (!writeFile(path, text.str(), fixture.mode))
    return fail(E_FAIL, "cannot write " + path);
  return {};
}

} // namespace platform::directory::testing
