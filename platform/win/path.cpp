// platform/win/path.cpp - resolving Windows paths to POSIX paths; the network map

#include "platform/win/path.h"
#include "platform/win/network_map.h"
#include "platform/win/share.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/win/machine_root.h"
#include "platform/win/system_info.h"

#include "platform/base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::win {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i]))
      return false;
  return true;
}

std::string_view trim(std::string_view text) {
  const char *blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string withoutTrailingSlashes(std::string_view path) {
  std::string out(path);
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  return out;
}

Failure win32Failure(DWORD code, std::string_view path, std::string_view what) {
  std::string detail = "path: ";
  detail += path;
  detail += ": ";
  detail += what;
  return fail(HRESULT_FROM_WIN32(code), std::move(detail));
}

// ---- network map ---------------------------------------------------------------

using MapEntry = NetworkMapEntry;

// A root and the name the map gives it (empty: none).
struct KeptName {
  std::string root;
  std::string name;
};

// Roots whose names are kept at most; past it the list starts afresh.
constexpr size_t kMaxKeptNames = 64;

// The loaded map. `mutex` guards every field; it is a leaf lock.
struct NetworkMapState {
  std::mutex mutex;
  bool loaded = false;
  std::string loadedFrom;
  std::vector<MapEntry> entries;
  // Moves whenever `entries` are read again or forgotten, so that answers worked out
  // from an older map are not served.
  unsigned long long generation = 0;
  // networkNameOfRoot's answers by root, for the map of `namesGeneration`. The answer
  // takes a real-path walk per root (a readlink per component); a machine's name is
  // asked for at every piece of work.
  unsigned long long namesGeneration = 0;
  std::vector<KeptName> namesByRoot;
};

NetworkMapState &mapState() {
  static NetworkMapState *state = new NetworkMapState; // outlives other statics
  return *state;
}

std::vector<MapEntry> readMapFile(const std::string &file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT)
      diagnostic("path: " + file + ": cannot read network map: " + std::strerror(errno));
    return {};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      diagnostic("path: " + file + ": cannot read network map: " + std::strerror(errno));
      return {};
    }
    if (got == 0)
      break;
    if (text.size() + static_cast<size_t>(got) > kMaxNetworkMapBytes) {
      diagnostic("path: " + file + ": network map refused: over " +
                 std::to_string(kMaxNetworkMapBytes) + " bytes");
      return {};
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return parseNetworkMap(text, file);
}

// A copy of the current map, read again when its file name changed.
std::vector<MapEntry> currentMap() {
  std::string file = networkMapPath();
  NetworkMapState &state = mapState();
  {
    std::lock_guard lock(state.mutex);
    if (state.loaded && state.loadedFrom == file)
      return state.entries;
  }
  std::vector<MapEntry> entries = readMapFile(file); // outside the lock: file I/O
  std::lock_guard lock(state.mutex);
  state.entries = entries;
  state.loadedFrom = file;
  state.loaded = true;
  ++state.generation;
  return entries;
}

// The current map with its generation, read as currentMap reads it.
std::vector<MapEntry> currentMap(unsigned long long *generation) {
  std::vector<MapEntry> entries = currentMap();
  NetworkMapState &state = mapState();
  std::lock_guard lock(state.mutex);
  // A reload between the two looks gives a newer generation: the answer is then only
  // kept for a map that is already gone, never served for the new one.
  *generation = state.generation;
  return entries;
}

// `path` with its links resolved, or as given when it cannot be; `*resolved` tells which.
std::string realPathOr(const std::string &path, bool *resolved = nullptr) {
  char buffer[PATH_MAX];
  bool real = ::realpath(path.c_str(), buffer) != nullptr;
  if (resolved)
    *resolved = real;
  return real ? std::string(buffer) : path;
}

// ---- the case-insensitive match -------------------------------------------------

// The entry of `folder` equal to `name` without regard to case, the first in byte
// order when several are; empty when none.
std::string findNoCase(const std::string &folder, std::string_view name) {
  DIR *dir = ::opendir(folder.c_str());
  if (!dir)
    return {};
  std::string best;
  while (const dirent *entry = ::readdir(dir)) {
    std::string_view candidate = entry->d_name;
    if (!equalsNoCase(candidate, name))
      continue;
    if (best.empty() || candidate < best)
      best = candidate;
  }
  ::closedir(dir);
  return best;
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// `base` followed by `components`, each matched without regard to case where the
// exact name is absent. Once a component matches nothing, the rest is appended as
// given: the caller may be about to create it.
std::string joinMatching(std::string base, const std::vector<std::string_view> &components) {
  bool matching = true;
  for (std::string_view component : components) {
    std::string exact = base + "/" + std::string(component);
    if (!matching || exists(exact)) {
      base = std::move(exact);
      continue;
    }
    std::string found = findNoCase(base, component);
    if (found.empty()) {
      matching = false;
      base = std::move(exact);
      continue;
    }
    base += "/";
    base += found;
  }
  return base;
}

// Splits `rest` into components, applying "." and ".." by name. Fails when ".."
// would climb above the folder the components are relative to.
Result<std::vector<std::string_view>> splitBelow(std::string_view rest, std::string_view path) {
  std::vector<std::string_view> components;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string_view::npos)
      end = rest.size();
    std::string_view component = rest.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == ".")
      continue;
    if (component == "..") {
      if (components.empty())
        return win32Failure(ERROR_ACCESS_DENIED, path, "climbs above its share or drive");
      components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  return components;
}

bool isAtOrBelow(const std::string& real, const std::string& top) {
  if (top == "/")
    return true;
  return real == top || (real.size() > top.size() && real.compare(0, top.size(), top) == 0 &&
                         real[top.size()] == '/');
}

// `full` (below `base`) unless a link in the part of it that exists leads outside
// base's real folder. A link to nothing is refused as well: a file made through it
// would land wherever it points.
Result<std::string> keepInside(const std::string &base, std::string full, std::string_view path) {
  std::string top = realPathOr(base);
  std::string deepest = base;
  for (size_t pos = base.size(); pos < full.size();) {
    size_t next = full.find('/', pos + 1);
    std::string candidate = full.substr(0, next);
    if (!exists(candidate))
      break;
    deepest = std::move(candidate);
    pos = next == std::string::npos ? full.size() : next;
  }
  char real[PATH_MAX];
  if (!::realpath(deepest.c_str(), real))
    return exists(deepest) ? win32Failure(ERROR_ACCESS_DENIED, path, "a link leads nowhere")
                           : Result<std::string>(std::move(full));
  if (!isAtOrBelow(real, top))
    return win32Failure(ERROR_ACCESS_DENIED, path, "a link leads outside its share or drive");
  return full;
}

Result<ResolvedPath> resolveBelow(std::string base, std::string_view rest,
                                  std::string_view path) {
  auto components = splitBelow(rest, path);
  if (!components)
    return components.failure();
  std::string full = joinMatching(base, *components);
  auto inside = keepInside(base, std::move(full), path);
  if (!inside)
    return inside.failure();
  ResolvedPath resolved;
  resolved.below = inside->size() > base.size() ? inside->substr(base.size() + 1) : ".";
  resolved.path = std::move(inside.value());
  resolved.top = std::move(base);
  return resolved;
}

// openat2(2), which the C library does not wrap.
int openat2Beneath(int dirFd, const std::string &below, int flags, unsigned mode,
                   std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirFd, below.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN || attempt >= 8) // EAGAIN: a rename raced the walk
      return static_cast<int>(fd);
  }
}

// Without openat2: one component at a time, no link followed.
int openNoFollowWalk(int dirFd, const std::string &below, int flags, unsigned mode) {
  UniqueFd current(::dup(dirFd));
  size_t pos = 0;
  for (;;) {
    size_t slash = below.find('/', pos);
    std::string component = below.substr(pos, slash == std::string::npos ? slash : slash - pos);
    if (slash == std::string::npos)
      return ::openat(current.get(), component.c_str(), flags | O_NOFOLLOW, mode);
    int next = ::openat(current.get(), component.c_str(),
                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return -1;
    current.reset(next);
    pos = slash + 1;
  }
}

bool isDrivePath(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

Result<ResolvedPath> resolveUnc(std::string_view p, std::string_view path) {
  // p is "//server/share/rest" with slashes only.
  std::string_view after = p.substr(2);
  size_t serverEnd = after.find('/');
  std::string_view server = after.substr(0, serverEnd);
  if (server.empty())
    return win32Failure(ERROR_INVALID_NAME, path, "no server name");
  auto root = machineRootOf(server);
  if (!root)
    return root.failure();
  std::string_view rest = serverEnd == std::string_view::npos ? "" : after.substr(serverEnd + 1);
  size_t shareEnd = rest.find('/');
  std::string_view share = rest.substr(0, shareEnd);
  if (share.empty() || share == "." || share == "..")
    return win32Failure(ERROR_INVALID_NAME, path, "no share name");
  rest = shareEnd == std::string_view::npos ? "" : rest.substr(shareEnd + 1);

  std::string shares = *root + "/" + kSharesFolder;
  std::string shareFolder = shares + "/" + std::string(share);
  struct stat st;
  if (::stat(shareFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::string found = findNoCase(shares, share);
    shareFolder = shares + "/" + found;
    if (found.empty() || ::stat(shareFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // Not a folder share: a drive's administrative share or one of the share table.
      auto registered = sharedFolderOf(*root, share);
      if (!registered)
        return win32Failure(ERROR_BAD_NET_NAME, path, "no such share");
      shareFolder = std::move(registered.value());
    }
  }
  return resolveBelow(std::move(shareFolder), rest, path);
}

} // namespace

// ---- public calls ---------------------------------------------------------------

std::vector<NetworkMapEntry> parseNetworkMap(std::string_view text, std::string_view file) {
  std::vector<NetworkMapEntry> entries;
  int lineNumber = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view whole = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    std::string_view line = trim(whole);
    if (line.empty() || line.front() == '#')
      continue;
    size_t equals = line.find('=');
    std::string_view name = equals == std::string_view::npos ? "" : trim(line.substr(0, equals));
    std::string_view root = equals == std::string_view::npos ? "" : trim(line.substr(equals + 1));
    // A name with a separator could never be a UNC path's server.
    if (name.empty() || name.find_first_of("\\/") != std::string_view::npos || root.empty() ||
        root.front() != '/' || line.find('\0') != std::string_view::npos) {
      std::string detail = "path: ";
      detail += file;
      diagnostic(detail + ": line " + std::to_string(lineNumber) +
                 ": skipped: want NAME=/absolute/root");
      continue;
    }
    bool known = std::any_of(entries.begin(), entries.end(),
                             [&](const MapEntry &e) { return equalsNoCase(e.name, name); });
    if (known)
      continue; // the first line for a name wins
    entries.push_back({std::string(name), withoutTrailingSlashes(root)});
  }
  return entries;
}

std::string networkMapPath() {
  const char *fromEnv = std::getenv(kNetworkMapVariable);
  if (fromEnv && *fromEnv)
    return fromEnv;
  return machineRoot() + "/../" + kNetworkMapDefaultName;
}

void reloadNetworkMap() {
  NetworkMapState &state = mapState();
  std::lock_guard lock(state.mutex);
  state.loaded = false;
  state.entries.clear();
  ++state.generation;
}

std::string networkNameOfRoot(std::string_view root) {
  unsigned long long generation = 0;
  std::vector<MapEntry> map = currentMap(&generation);
  std::string wanted = withoutTrailingSlashes(root);
  for (const MapEntry &e : map)
    if (e.root == wanted)
      return e.name;
  NetworkMapState &state = mapState();
  {
    std::lock_guard lock(state.mutex);
    if (state.namesGeneration == generation)
      for (const KeptName &kept : state.namesByRoot)
        if (kept.root == wanted)
          return kept.name;
  }
  // Only an answer from folders that all exist is kept: one made later could resolve
  // elsewhere. Links that change below an existing root are not looked for again.
  bool allReal = false;
  std::string wantedReal = realPathOr(wanted, &allReal);
  std::string name;
  for (const MapEntry &e : map) {
    bool real = false;
    std::string entryReal = realPathOr(e.root, &real);
    allReal = allReal && real;
    if (entryReal == wantedReal) {
      name = e.name;
      break;
    }
  }
  if (!allReal)
    return name;
  std::lock_guard lock(state.mutex);
  if (state.generation != generation)
    return name;
  if (state.namesGeneration != generation || state.namesByRoot.size() >= kMaxKeptNames) {
    state.namesByRoot.clear();
    state.namesGeneration = generation;
  }
  state.namesByRoot.push_back({wanted, name});
  return name;
}

Result<std::string> machineRootOf(std::string_view server) {
  while (!server.empty() && isSeparator(server.front()))
    server.remove_prefix(1);
  server = trim(server);
  if (!server.empty()) {
    for (const MapEntry &e : currentMap())
      if (equalsNoCase(e.name, server))
        return e.root;
    if (equalsNoCase(server, computerName()))
      return machineRoot();
  }
  std::string detail = "path: \\\\";
  detail += server;
  detail += ": unknown machine (network map ";
  detail += networkMapPath();
  detail += ")";
  return fail(HRESULT_FROM_WIN32(ERROR_BAD_NETPATH), std::move(detail));
}

Result<std::string> resolvePath(std::string_view path) {
  auto resolved = resolvePathBeneath(path);
  if (!resolved)
    return resolved.failure();
  return std::move(resolved->path);
}

int openResolved(const ResolvedPath &resolved, int flags, unsigned mode) {
  if (resolved.top.empty())
    return ::open(resolved.path.c_str(), flags, mode);
  UniqueFd top(::open(resolved.top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0)
    return -1;
  int fd = openat2Beneath(top.get(), resolved.below, flags, mode,
                          RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd < 0 && errno == ENOSYS)
    return openNoFollowWalk(top.get(), resolved.below, flags, mode);
  if (fd >= 0 || errno != EXDEV)
    return fd;
  // An absolute link (or the folder's own path) that may still lead inside: the
  // path's real form, below the folder's real form, walked with no link at all.
  std::string realTop = realPathOr(resolved.top);
  std::string deepest = resolved.path;
  std::string rest;
  char real[PATH_MAX];
  while (!::realpath(deepest.c_str(), real)) {
    size_t slash = deepest.rfind('/');
    if (errno != ENOENT || slash == std::string::npos || slash <= resolved.top.size()) {
      errno = EACCES;
      return -1;
    }
    rest = deepest.substr(slash) + rest;
    deepest.resize(slash);
  }
  std::string inside = std::string(real) + rest;
  if (!isAtOrBelow(inside, realTop) || inside == realTop) {
    errno = EACCES;
    return -1;
  }
  UniqueFd realFolder(::open(realTop.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (realFolder.get() < 0)
    return -1;
  std::string below = inside.substr(realTop == "/" ? 1 : realTop.size() + 1);
  fd = openat2Beneath(realFolder.get(), below, flags, mode,
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd < 0 && (errno == ELOOP || errno == EXDEV))
    errno = EACCES; // a link came in meanwhile
  return fd;
}

int openResolvedParent(const ResolvedPath &resolved, std::string *leaf) {
  std::string path = resolved.path;
  std::string below = resolved.below;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  while (below.size() > 1 && below.back() == '/')
    below.pop_back();
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *leaf = path;
    return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  *leaf = path.substr(slash + 1);
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (resolved.top.empty() || below == "." || below.empty())
    return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t belowSlash = below.find_last_of('/');
  ResolvedPath parent;
  parent.path = std::move(folder);
  parent.top = resolved.top;
  parent.below = belowSlash == std::string::npos ? "." : below.substr(0, belowSlash);
  *leaf = belowSlash == std::string::npos ? below : below.substr(belowSlash + 1);
  return openResolved(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Result<ResolvedPath> resolvePathBeneath(std::string_view path) {
  if (path.empty())
    return win32Failure(ERROR_PATH_NOT_FOUND, path, "empty path");
  if (path.find('\0') != std::string_view::npos)
    return win32Failure(ERROR_INVALID_NAME, "(with NUL)", "NUL byte in path");
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');

  if (p.size() >= 2 && p[0] == '/' && p[1] == '/')
    return resolveUnc(p, path);
  if (isDrivePath(p)) {
    std::string drive = machineRoot() + "/" + kDrivesFolder + "/" + lowerAscii(p[0]);
    return resolveBelow(std::move(drive), std::string_view(p).substr(2), path);
  }
  ResolvedPath resolved;
  if (p.front() == '/') {
    resolved.path = std::move(p);
    return resolved;
  }

  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd))
    return win32Failure(ERROR_PATH_NOT_FOUND, path, "no current directory");
  resolved.path = cwd;
  if (resolved.path.back() != '/')
    resolved.path += '/';
  resolved.path += p;
  return resolved;
}

DWORD win32CodeOf(HRESULT hr) {
  if (SUCCEEDED(hr))
    return ERROR_SUCCESS;
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32)
    return static_cast<DWORD>(HRESULT_CODE(hr));
  return ERROR_GEN_FAILURE;
}

} // namespace platform::win
