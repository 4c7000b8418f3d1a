// platform/directory/ldap_settings.cpp - reading the machine's directory settings file
//
// Beneath: open(O_NOFOLLOW), fstat and read on one descriptor, so the checks and the
//   read see the same file.
// Failures: see the header; diagnostics name the file, never a value of [Credentials].

#include "platform/directory/ldap_settings.h"

#include "platform/base/entry_guard.h"
#include "platform/base/string_util.h"
#include "platform/win/machine_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform::directory {

namespace {

// Loads the directory settings from an ini file, turns host names into URIs and tells whether a
// URI stays on this machine. The file is read whole into one buffer, parsed line by line through
// views into it, and the buffer is zeroed once the values have been copied out. Values start at
// their defaults and are replaced as keys are met, so a partial file is usable. Whether the file
// is private is settled while it is read but applied only after parsing, when it is known whether
// credentials were given.
constexpr size_t kMaxSettingsBytes = 1 << 20;

void wipeString(std::string &text) noexcept {
  // clear() alone would leave the characters in memory, and an ordinary memset before it could be
  // optimised away.
  if (!text.empty())
    explicit_bzero(text.data(), text.size());
  text.clear();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  // The carriage return is trimmed at the end only, for files with CRLF line ends.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Serves the value range as well as the time limits. An empty text, "10s", 0, a negative number or
// one too large for int gives the fallback.
int readSeconds(std::string_view text, int fallback) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0)
    return fallback;
  return value;
}

// Reads the whole file into `content`; false when it cannot be read. `privateFile` says
// whether it is the user's own and shut to everyone else.
bool readSettingsFile(const std::string &path, std::string &content, bool &privateFile) {
  privateFile = false;
  // O_NOFOLLOW refuses a path whose last component is a symbolic link. O_NONBLOCK keeps the open
  // from hanging on a FIFO, which the regular-file check below then rejects.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is the ordinary unconfigured case, so it is not reported.
    if (errno != ENOENT)
      diagnostic("directory: " + path + ": open failed: " + std::strerror(errno));
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<size_t>(info.st_size) <= kMaxSettingsBytes;
  if (!ok) {
    diagnostic("directory: " + path + ": not a regular file of at most 1 MiB: ignored");
    ::close(fd);
    return false;
  }
  // No group or other permission bit may be set: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
  // does not.
  privateFile = info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
  content.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  // read may return less than was asked for, so it is repeated until the size seen by fstat is
  // reached.
  while (done < content.size()) {
    ssize_t got = ::read(fd, content.data() + done, content.size() - done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  // If the file shrank after fstat, this cuts off the zero bytes that the first resize put in.
  content.resize(done);
  return true;
}

} // namespace

LdapCredentials::LdapCredentials(LdapCredentials &&other) noexcept
    : dn_(std::move(other.dn_)), password_(std::move(other.password_)) {
  // A moved-from string has an unspecified value; clearing it makes other.empty() true.
  other.wipe();
}

LdapCredentials &LdapCredentials::operator=(LdapCredentials &&other) noexcept {
  // Without this test, assigning an object to itself would wipe the credentials it holds.
  if (this != &other) {
    wipe();
    dn_ = std::move(other.dn_);
    password_ = std::move(other.password_);
    other.wipe();
  }
  return *this;
}

LdapCredentials::~LdapCredentials() { wipe(); }

void LdapCredentials::wipe() noexcept {
  wipeString(password_);
  dn_.clear();
}

std::string LdapSettings::uriFor(std::string_view host, unsigned port) const {
  std::string withPort = std::string(host) + ":" + std::to_string(port);
  // The entry with a port wins wherever it stands in the list: EXCH1 on 3268 takes "EXCH1:3268"
  // before "EXCH1". Among equal names the first in the file wins. A listed URI is returned as
  // written, so a plain host entry ignores the port asked for.
  for (const auto &entry : servers)
    if (iequals(entry.name, withPort))
      return entry.uri;
  for (const auto &entry : servers)
    if (iequals(entry.name, host))
      return entry.uri;
  std::string literal(host);
  // An IPv6 literal needs brackets inside a URI.
  if (literal.find(':') != std::string::npos && literal.front() != '[')
    literal = "[" + literal + "]";
  return "ldap://" + literal + ":" + std::to_string(port) + "/";
}

LdapSettings loadLdapSettings() {
  return loadLdapSettingsFrom(platform::win::machinePath(kDirectorySettingsFile));
}

LdapSettings loadLdapSettingsFrom(const std::string &path) {
  LdapSettings settings;
  std::string content;
  bool privateFile = false;
  if (!readSettingsFile(path, content, privateFile))
    return settings;

  std::string section;
  std::string dn;
  std::string password;
  bool sawCredentials = false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // The last line may lack a newline.
    if (end == std::string::npos)
      end = content.size();
    std::string_view line = trim(std::string_view(content).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#')
      continue;
    if (line.front() == '[') {
      // A header without "]" leaves the section name empty, so the keys below it are ignored until
      // the next header.
      size_t close = line.find(']');
      section = close == std::string_view::npos ? std::string()
                                                : std::string(trim(line.substr(1, close - 1)));
      continue;
    }
    // Only the first "=" separates key and value, so a BindDN such as "cn=reader,dc=example"
    // arrives whole.
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      continue;
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    if (iequals(section, kServersSection)) {
      if (!key.empty() && !value.empty())
        settings.servers.push_back({std::string(key), std::string(value)});
    } else if (iequals(section, kDirectorySection)) {
      if (iequals(key, kDefaultServerKey))
        settings.defaultServer = std::string(value);
      else if (iequals(key, kMaxValueRangeKey))
        settings.maxValueRange = readSeconds(value, kMaxValueRangeDefault);
      else if (iequals(key, kConnectTimeoutKey))
        settings.connectTimeout = std::chrono::seconds(readSeconds(value, kConnectTimeoutDefault));
      else if (iequals(key, kOperationTimeoutKey))
        settings.operationTimeout =
            std::chrono::seconds(readSeconds(value, kOperationTimeoutDefault));
    } else if (iequals(section, kCredentialsSection)) {
      // Set by a key line, so a bare [Credentials] header causes no diagnostic.
      sawCredentials = true;
      if (iequals(key, kBindDnKey))
        dn = std::string(value);
      else if (iequals(key, kPasswordKey)) {
        // A repeated Password key replaces the earlier one, which is zeroed before its text is
        // overwritten.
        wipeString(password);
        password = std::string(value);
      }
    }
  }
  if (sawCredentials && !privateFile)
    diagnostic("directory: " + path +
               ": credentials ignored: the file must belong to this user with mode 0600");
  else if (!dn.empty())
    settings.credentials = LdapCredentials(std::move(dn), std::move(password));
  // The local copy still holds the password when the credentials were refused or no BindDN was
  // given.
  wipeString(password);
  explicit_bzero(content.data(), content.size());
  return settings;
}

bool isLocalUri(std::string_view uri) {
  constexpr std::string_view ldapi = "ldapi://";
  constexpr std::string_view ldap = "ldap://";
  if (uri.size() >= ldapi.size() && iequals(uri.substr(0, ldapi.size()), ldapi))
    return true;
  if (uri.size() < ldap.size() || !iequals(uri.substr(0, ldap.size()), ldap))
    return false;
  std::string_view rest = uri.substr(ldap.size());
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos)
      return false;
    // "[::1]:389/" gives "::1"; the brackets are not part of the host.
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  if (iequals(host, "localhost") || host == "::1")
    return true;
  // 127.0.0.0/8 in dotted form.
  if (host.substr(0, 4) != "127.")
    return false;
  // Requiring digits and three dots keeps a host name such as "127.example.org" from passing as an
  // address. The short form "127.1" is refused as well.
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

} // namespace platform::directory
