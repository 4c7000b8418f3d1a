// Native helpers for tests of the system's code: loading a module as a host program
// would, and running a program as another account. Kept on the platform side so that
// the system's folders stay free of direct Linux calls.
#pragma once

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// Loads a module; `keep` leaves it mapped after its last close, as a host that caches
// its plug-ins does. nullptr when it could not be loaded.
inline void *loadModule(const char *path, bool keep = false) {
  return ::dlopen(path, RTLD_NOW | RTLD_LOCAL | (keep ? RTLD_NODELETE : 0));
}

// The module when it is loaded already, without loading it.
inline void *loadedModule(const char *path) { return ::dlopen(path, RTLD_NOW | RTLD_NOLOAD); }

inline void *moduleSymbol(void *module, const char *name) {
  return module ? ::dlsym(module, name) : nullptr;
}

inline void unloadModule(void *module) {
  if (module)
    ::dlclose(module);
}

inline const char *moduleError() {
  const char *text = ::dlerror();
  return text ? text : "";
}

// A named pipe at `path`, which reads block and stats as neither file nor folder.
inline bool makeFifo(const std::string &path) { return ::mkfifo(path.c_str(), 0600) == 0; }

inline bool runningAsRoot() { return ::geteuid() == 0; }

// A local account's user and group ids; nullopt when there is no such account.
struct AccountIds {
  unsigned uid = 0;
  unsigned gid = 0;
};
inline std::optional<AccountIds> accountIds(const char *name) {
  const struct passwd *account = ::getpwnam(name);
  if (!account)
    return std::nullopt;
  return AccountIds{account->pw_uid, account->pw_gid};
}

// A new folder at `path` (false when it exists), then given to uid:gid with `mode`.
inline bool makeFolderOf(const std::string &path, unsigned uid, unsigned gid, unsigned mode) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), uid, gid) == 0 &&
         ::chmod(path.c_str(), mode) == 0;
}
// Gives `path` to uid:gid with `mode`.
inline bool giveTo(const std::string &path, unsigned uid, unsigned gid, unsigned mode) {
  return ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// Runs a program as uid and gid 65534 without supplementary groups; its standard
// output, or nothing when it could not be run.
inline std::optional<std::string> runAsNobody(const std::vector<std::string> &arguments) {
  std::vector<char *> argv;
  for (const auto &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0)
    return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child)
    return std::nullopt;
  return text;
}

} // namespace platform::testing
