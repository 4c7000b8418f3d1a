// platform/win/system_info.cpp - computer name, module names, folders, user, locale

#include "platform/win/system_info.h"

#include "platform/win/account.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"

#include <dlfcn.h>
#include <link.h>
#include <unicode/uloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kWindowsFolder = "C:\\WINDOWS";
constexpr const char *kSystemFolder = "C:\\WINDOWS\\system32";
constexpr DWORD kEnglishUnitedStates = 0x0409;

// The locale SetThreadLocale gave this thread; 0 while it has none.
thread_local DWORD threadLocale = 0;

// Serves both folder calls. `size` counts the NUL: for the 10 characters of C:\WINDOWS, a size of
// 10 returns 11 and leaves the buffer alone, while 11 copies and returns 10. A result below `size`
// therefore means success.
UINT copyFolder(const std::string &folder, LPSTR buffer, UINT size) {
  if (!buffer || folder.size() + 1 > size)
    return static_cast<UINT>(folder.size() + 1);
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return static_cast<UINT>(folder.size());
}

// The user's POSIX locale for messages, by the POSIX order of the variables.
std::string userLocaleName() {
  // The first variable that is set and not empty decides, even when its value is "C": LC_ALL=C
  // hides LANG=de_DE. An empty variable counts as unset.
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(variable);
    if (value && *value)
      return value;
  }
  return {};
}

// Changes only the bytes a to z, so the result does not depend on the C locale and UTF-8 sequences
// pass through intact.
std::string upperAscii(std::string text) {
  for (char &c : text)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Copies `text` with a NUL when it fits in `size` characters including the NUL.
bool copyIfFits(const std::string &text, char *buffer, size_t size) {
  // On false the buffer is untouched, and the caller reports the size needed instead.
  if (text.size() + 1 > size)
    return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// readlink writes no NUL, so the string is built from the returned length. An empty result means
// the link could not be read.
std::string programPath() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0)
    return {};
  return std::string(path, static_cast<size_t>(n));
}

// Base address (lowest loaded segment) and file name of each loaded image; the first
// is the program. `handles` are the loader's own records, which dlopen hands out as
// handles, with their file names.
struct Image {
  // In `images` this is an address in memory; in `handles` it is the address of the loader's
  // link_map record.
  const void *base;
  std::string name;
};

struct LoadedImages {
  std::vector<Image> images;
  std::vector<Image> handles;
};

// Called by dl_iterate_phdr once per image. Returning 0 continues the walk, so an image that is
// skipped must return 0 as well.
int collectImage(dl_phdr_info *info, size_t, void *data) {
  auto *loaded = static_cast<LoadedImages *>(data);
  // `images` is still empty on the first callback, so the loader's records are gathered then and
  // not again once an image has been added.
  if (loaded->images.empty()) {
    // dl_iterate_phdr holds the loader's lock: the list cannot change while we walk it.
    for (const link_map *map = _r_debug.r_map; map; map = map->l_next)
      loaded->handles.push_back({map, map->l_name ? map->l_name : ""});
  }
  // All ones stands for "no loadable segment seen"; an image that keeps this value has no base
  // address and is left out.
  ElfW(Addr) lowest = ~static_cast<ElfW(Addr)>(0);
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
      lowest = info->dlpi_phdr[i].p_vaddr;
  if (lowest == ~static_cast<ElfW(Addr)>(0))
    return 0;
  // dlpi_addr is only the offset between linked and loaded addresses. A program linked at 0x400000
  // and loaded there has offset 0, and adding its lowest p_vaddr gives the real base, 0x400000.
  loaded->images.push_back({reinterpret_cast<const void *>(info->dlpi_addr + lowest),
                            info->dlpi_name ? info->dlpi_name : ""});
  return 0;
}

LoadedImages loadedImages() {
  LoadedImages loaded;
  ::dl_iterate_phdr(collectImage, &loaded);
  return loaded;
}

// Falls back to the path as given when it cannot be resolved, for instance when the file was
// deleted after loading.
std::string realPathOr(const char *path) {
  char real[PATH_MAX];
  return ::realpath(path, real) ? std::string(real) : std::string(path);
}

// Folds ASCII letters only. An empty tail matches every text, so GetModuleHandleA rules out an
// empty name itself.
bool endsWithNoCase(std::string_view text, std::string_view tail) {
  if (tail.size() > text.size())
    return false;
  text = text.substr(text.size() - tail.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(tail[i]))
      return false;
  }
  return true;
}

// The host name up to its first dot, upper-cased. Asked of the kernel once per process:
// a Windows computer name, too, changes only with a restart.
const std::string &hostComputerName() {
  // The string is never deleted, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const std::string *name = [] {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
      return new std::string("LOCALHOST");
    std::string first = host;
    // "build7.example.org" becomes "build7" and then "BUILD7". Without a dot the whole name is
    // kept; a name that is empty or starts with a dot ends as "LOCALHOST".
    first = first.substr(0, first.find('.'));
    return new std::string(upperAscii(first.empty() ? std::string("localhost") : first));
  }();
  return *name;
}

} // namespace

namespace platform::win {

std::string computerName() {
  // Read on each call and returned as it stands, neither upper-cased nor cut at a dot. An empty
  // value counts as unset.
  const char *fromEnv = std::getenv(kComputerNameVariable);
  if (fromEnv && *fromEnv)
    return fromEnv;
  std::string mapped = networkNameOfRoot(machineRoot());
  if (!mapped.empty())
    return mapped;
  return hostComputerName();
}

} // namespace platform::win

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = platform::win::computerName();
  // For "BUILD7", a size of 6 fails and sets *size to 7; a size of 7 succeeds and sets it to 6.
  if (!buffer || !copyIfFits(name, buffer, *size)) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string name;
  if (!module) {
    name = programPath();
  } else {
    LoadedImages loaded = loadedImages();
    // Loader records are tried before dladdr because a dlopen handle points at a record, not into
    // the image that the record describes.
    auto handle = std::find_if(loaded.handles.begin(), loaded.handles.end(),
                               [&](const Image &image) { return image.base == module; });
    Dl_info info{};
    if (handle != loaded.handles.end()) {
      // A dlopen handle; the program's own record has an empty name.
      name = handle->name.empty() ? programPath() : realPathOr(handle->name.c_str());
    } else if (::dladdr(module, &info) == 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    } else {
      // The program is recognised by its base address and named through /proc/self/exe, since
      // dladdr may give only the name it was started with.
      bool isProgram = !loaded.images.empty() && loaded.images.front().base == info.dli_fbase;
      name = isProgram || !info.dli_fname || !*info.dli_fname ? programPath()
                                                              : realPathOr(info.dli_fname);
    }
  }
  if (name.empty()) {
    platform::setLastErrorFromErrno(errno ? errno : ENOENT);
    return 0;
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A 20-character name with size 10 yields 9 characters and a NUL, and returns 10. A name that
  // fits returns less than `size`, so a result equal to `size` marks truncation.
  if (name.size() + 1 > size) {
    // Windows truncates silently apart from the code; the result is still terminated.
    std::memcpy(buffer, name.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return static_cast<DWORD>(name.size());
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  std::vector<Image> images = loadedImages().images;
  if (images.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!moduleName)
    return const_cast<void *>(images.front().base);
  std::string_view wanted = moduleName;
  for (const Image &image : images) {
    std::string_view file = image.name;
    size_t slash = file.rfind('/');
    // The match must cover the whole last path component or begin at a slash. For
    // /usr/lib/libfoo.so, "libfoo.so" and "/lib/libfoo.so" match, but "foo.so" does not (6
    // characters against 9). An image recorded without a slash is never found by name; the first
    // match in load order wins.
    if (!wanted.empty() && slash != std::string_view::npos && endsWithNoCase(file, wanted) &&
        (wanted.size() == file.size() - slash - 1 || wanted.front() == '/'))
      return const_cast<void *>(image.base);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) { return copyFolder(kWindowsFolder, buffer, size); }

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) { return copyFolder(kSystemFolder, buffer, size); }

DWORD GetThreadLocale() {
  if (threadLocale != 0)
    return threadLocale;
  std::string name = userLocaleName();
  // "de_DE.UTF-8@euro" names the locale de_DE.
  name = name.substr(0, name.find_first_of(".@"));
  // Tested after the cut, so "C.UTF-8" also counts as the C locale.
  if (name.empty() || name == "C" || name == "POSIX")
    return kEnglishUnitedStates;
  uint32_t lcid = uloc_getLCID(name.c_str());
  return lcid != 0 ? static_cast<DWORD>(lcid) : kEnglishUnitedStates;
}

BOOL SetThreadLocale(DWORD locale) {
  // Only the low 16 bits are tested: 0x10000 is refused, 0x0407 accepted. This also keeps 0 free
  // to mean that the thread has no locale of its own.
  if ((locale & 0xFFFF) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  threadLocale = locale;
  return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer) {
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) {
    platform::setLastErrorFromErrno(errno);
    return 0;
  }
  std::string current = cwd;
  // "/tmp" needs a buffer of 5: a size of 4 returns 5, a size of 5 copies and returns 4. The last
  // error is not set for a short buffer.
  if (!buffer || !copyIfFits(current, buffer, bufferLength))
    return static_cast<DWORD>(current.size() + 1);
  return static_cast<DWORD>(current.size());
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto resolved = platform::win::resolvePath(path);
  if (!resolved) {
    SetLastError(platform::win::win32CodeOf(resolved.code()));
    return FALSE;
  }
  // The current directory belongs to the process, so this changes how relative paths resolve on
  // every thread.
  if (::chdir(resolved->c_str()) != 0) {
    platform::setLastErrorFromErrno(errno);
    if (errno == ENOTDIR)
      SetLastError(ERROR_DIRECTORY); // Windows: a file named as a folder
    return FALSE;
  }
  return TRUE;
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto found = platform::win::userNameOfUid(::geteuid());
  if (!found) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  std::string name = *found;
  // Unlike GetComputerNameA, success also counts the NUL: for "alice" *size becomes 6 whether the
  // copy succeeds or the buffer is too small, so only the return value tells the two apart.
  if (!buffer || !copyIfFits(name, buffer, *size)) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *size = static_cast<DWORD>(name.size() + 1);
  return TRUE;
}
