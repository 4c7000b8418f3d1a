// platform/win/version.cpp - the module version block and the version resource calls
//
// PLIM_VERSION_MAJOR/MINOR/PATCH/TWEAK come from CMake (the project version), and
// PLIM_LEGAL_COPYRIGHT (the project's copyright line), given to this file alone.

#include "platform/win/version.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if !defined(PLIM_VERSION_MAJOR) || !defined(PLIM_LEGAL_COPYRIGHT)
#error "PLIM_VERSION_MAJOR, its siblings and PLIM_LEGAL_COPYRIGHT come from platform/win/CMakeLists.txt"
#endif

#define PLIM_STRINGIFY_(x) #x
#define PLIM_STRINGIFY(x) PLIM_STRINGIFY_(x)
#define PLIM_VERSION_TEXT                                                                          \
  PLIM_STRINGIFY(PLIM_VERSION_MAJOR)                                                               \
  ", " PLIM_STRINGIFY(PLIM_VERSION_MINOR) ", " PLIM_STRINGIFY(                                     \
      PLIM_VERSION_PATCH) ", " PLIM_STRINGIFY(PLIM_VERSION_TWEAK)

namespace {

constexpr std::size_t kMarkerSize = 16;
constexpr std::uint32_t kBlockLayout = 2;
constexpr std::size_t kTextSize = 48;
constexpr std::size_t kCopyrightSize = 96;
constexpr WORD kLanguage = 0x0409; // US English
constexpr WORD kCodePage = 0x04E4; // 1252

// The block as it lies in every module file. Its marker must appear in the file
// nowhere else, so the reader below never spells it out as a literal.
struct EmbeddedVersion {
  char marker[kMarkerSize];
  std::uint32_t layout;
  WORD language;
  WORD codePage;
  char productVersion[kTextSize];
  char fileVersion[kTextSize];
  char legalCopyright[kCopyrightSize];
};

// What GetFileVersionInfoA hands out and VerQueryValueA reads.
struct VersionData {
  std::uint32_t signature;
  std::uint32_t size;
  WORD translation[2];
  char productVersion[kTextSize];
  char fileVersion[kTextSize];
  char legalCopyright[kCopyrightSize];
};

constexpr std::uint32_t kDataSignature = 0x31495650; // "PVI1"

} // namespace

// Kept by the linker in every binary: platform/win/CMakeLists.txt asks for the symbol
// (--undefined), "used"/"retain" keep it from being dropped, hidden keeps each
// module's own.
extern "C" __attribute__((used, retain, visibility("hidden")))
const EmbeddedVersion plim_version_block = {
    {'p', 'l', 'i', 'm', '-', 'v', 'e', 'r', 's', 'i', 'o', 'n', '-', 'b', 'l', 'k'},
    kBlockLayout,
    kLanguage,
    kCodePage,
    PLIM_VERSION_TEXT,
    PLIM_VERSION_TEXT,
    PLIM_LEGAL_COPYRIGHT,
};

namespace {

// The marker read through a volatile view, so that no second copy of it is compiled
// into the reading code.
void copyMarker(char (&marker)[kMarkerSize]) {
  const volatile char *source = plim_version_block.marker;
  for (std::size_t i = 0; i < kMarkerSize; ++i)
    marker[i] = source[i];
}

template <std::size_t N> bool isTerminated(const char (&text)[N]) {
  return std::memchr(text, '\0', N) != nullptr;
}

// Read-only mapping of a whole file.
class MappedFile {
public:
  explicit MappedFile(const char *path) {
    // Non-blocking, so that a FIFO given as a module path cannot hang the caller.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      error_ = errno;
    } else if (!S_ISREG(info.st_mode)) {
      error_ = EACCES; // a directory or device holds no version block
    } else if (info.st_size > 0) {
      size_ = static_cast<std::size_t>(info.st_size);
      void *data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        error_ = errno;
        size_ = 0;
      } else {
        data_ = static_cast<const char *>(data);
      }
    }
    ::close(fd);
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  ~MappedFile() {
    if (data_)
      ::munmap(const_cast<char *>(data_), size_);
  }
  int error() const { return error_; }
  std::string_view bytes() const { return {data_ ? data_ : "", data_ ? size_ : 0}; }

private:
  const char *data_ = nullptr;
  std::size_t size_ = 0;
  int error_ = 0;
};

// Finds the first well-formed block in the file; false with the last error set.
bool readBlock(LPCSTR fileName, EmbeddedVersion &block) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  MappedFile file(fileName);
  if (file.error() != 0) {
    platform::setLastErrorFromErrno(file.error());
    return false;
  }
  char marker[kMarkerSize];
  copyMarker(marker);
  const std::string_view bytes = file.bytes();
  const std::string_view wanted(marker, kMarkerSize);
  for (std::size_t at = bytes.find(wanted); at != std::string_view::npos;
       at = bytes.find(wanted, at + 1)) {
    if (bytes.size() - at < sizeof(EmbeddedVersion))
      break;
    std::memcpy(&block, bytes.data() + at, sizeof block);
    if (block.layout == kBlockLayout && isTerminated(block.productVersion) &&
        isTerminated(block.fileVersion) && isTerminated(block.legalCopyright))
      return true;
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return false;
}

// Splits "\A\B\C" into its non-empty parts.
std::vector<std::string_view> pathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (end > start)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

BOOL notFound() {
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return FALSE;
}

} // namespace

DWORD GetFileVersionInfoSizeA(LPCSTR fileName, LPDWORD handle) {
  if (handle)
    *handle = 0;
  EmbeddedVersion block{};
  if (!readBlock(fileName, block))
    return 0;
  return sizeof(VersionData);
}

BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD, DWORD length, LPVOID data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  EmbeddedVersion block{};
  if (!readBlock(fileName, block))
    return FALSE;
  if (length < sizeof(VersionData)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  VersionData out{};
  out.signature = kDataSignature;
  out.size = sizeof(VersionData);
  out.translation[0] = block.language;
  out.translation[1] = block.codePage;
  std::memcpy(out.productVersion, block.productVersion, kTextSize);
  std::memcpy(out.fileVersion, block.fileVersion, kTextSize);
  std::memcpy(out.legalCopyright, block.legalCopyright, kCopyrightSize);
  std::memcpy(data, &out, sizeof out);
  return TRUE;
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID *buffer, UINT *length) {
  if (!block || !subBlock || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto *data = static_cast<VersionData *>(const_cast<void *>(block));
  if (data->signature != kDataSignature || data->size != sizeof(VersionData)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const std::vector<std::string_view> parts = pathParts(subBlock);
  if (parts.size() == 2 && platform::iequals(parts[0], "VarFileInfo") &&
      platform::iequals(parts[1], "Translation")) {
    *buffer = data->translation;
    if (length)
      *length = sizeof data->translation;
    return TRUE;
  }
  if (parts.size() != 3 || !platform::iequals(parts[0], "StringFileInfo"))
    return notFound();
  char table[16];
  std::snprintf(table, sizeof table, "%04x%04x", data->translation[0], data->translation[1]);
  if (!platform::iequals(parts[1], table))
    return notFound();
  char *text = nullptr;
  if (platform::iequals(parts[2], "ProductVersion"))
    text = data->productVersion;
  else if (platform::iequals(parts[2], "FileVersion"))
    text = data->fileVersion;
  else if (platform::iequals(parts[2], "LegalCopyright"))
    text = data->legalCopyright;
  else
    return notFound();
  *buffer = text;
  if (length)
    *length = static_cast<UINT>(std::strlen(text) + 1);
  return TRUE;
}
