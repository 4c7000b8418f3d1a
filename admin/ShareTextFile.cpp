// admin/ShareTextFile.cpp - stat and read of the service's text files

#include "admin/ShareTextFile.h"

#include "platform/win/file.h"
#include "platform/win/handle.h"

#include <vector>

namespace {

// Looks up, reads and reformats growing text files. A caller can compare StatShareFile's time and
// size with those it kept, then read on with ReadShareFileFrom, passing the end it got last time
// as the next offset. The functions keep no state between calls.
std::uint64_t value(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

} // namespace

bool StatShareFile(const std::string& path, ShareFileState* state) {
  WIN32_FIND_DATAA found{};
  HANDLE find = FindFirstFileA(path.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  FindClose(find);
  state->lastWrite = value(found.ftLastWriteTime);
  state->size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  return true;
}

bool ReadShareFileFrom(const std::string& path, std::uint64_t offset, std::string* bytes,
                       std::uint64_t* end) {
  // All three share flags are given so that the service can go on writing, renaming or deleting
  // the file meanwhile.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bytes->clear();
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) != FALSE;
  std::uint64_t position = offset;
  if (ok && static_cast<std::uint64_t>(size.QuadPart) > offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    ok = SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != FALSE;
    std::vector<char> buffer(64 * 1024);
    DWORD read = 0;
    // Reading goes on until ReadFile gives no bytes, so text appended meanwhile is included, and
    // the end is counted from bytes really read.
    while (ok && (ok = ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                                nullptr) != FALSE) && read > 0) {
      bytes->append(buffer.data(), read);
      position += read;
    }
  }
  CloseHandle(file);
  if (end)
    *end = position;
  return ok;
}

std::string WithCrLf(const std::string& text) {
  std::string shown;
  shown.reserve(text.size() + text.size() / 32);
  for (size_t n = 0; n < text.size(); ++n) {
    // "a\nb\r\n" becomes "a\r\nb\r\n".
    if (text[n] == '\n' && (n == 0 || text[n - 1] != '\r'))
      shown += '\r';
    shown += text[n];
  }
  return shown;
}
