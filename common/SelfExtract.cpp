// common/SelfExtract.cpp - the offset fix-up of self-extracting output
//
// Every check runs before the first byte is written, so a refusal leaves the file as
// it was: the end record is the last "PK\5\6" whose comment reaches the end of the
// file (not the first match met walking back, which a comment can fake); the prefix in
// front of the archive is where the directory lies minus where it says it lies.

#include "common/SelfExtract.h"

#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/message_box.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Moves the offsets stored in a ZIP so that they count from the start of a larger program. Both
// entry points wrap their archive in a small class with size, readAt and writeAt, and hand it to
// the one template that does the work. That template finds the end record, edits copies of it and
// of the directory, and writes the copies back last. A refusal travels up as a pointer to one of
// these constant texts; the file form shows it, the memory form returns it.
constexpr const char *kFixupCaption = "Self-Extract Maker Alert";
constexpr const char *kFixupEmptyFile = "Empty working file, not usable";
constexpr const char *kFixupCannotOpen = "Could not open destination file";
constexpr const char *kFixupNoZip = "No embedded ZIP file found";
constexpr const char *kFixupStructureError = "Embedded ZIP file has structure error";
constexpr const char *kFixupMultiVolume = "Multi-volume ZIP files not supported";
constexpr const char *kFixupZip64 = "ZIP64 files not supported";
constexpr const char *kFixupTooLarge = "Embedded ZIP file too large for a self-extracting file";
constexpr const char *kFixupCannotWrite = "Could not write destination file";

constexpr std::size_t kEndRecordSize = 22;
// The comment length is a 16-bit field, so this bounds how far before the end of the file the end
// record can start.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::size_t kEntrySize = 46;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr ULONGLONG kMaxOffset = 0xFFFFFFFEull; // 0xFFFFFFFF means "look in ZIP64"

// ZIP numbers are little-endian: the bytes 34 12 read as 0x1234, whatever the machine's own byte
// order.
unsigned get16(const BYTE *p) { return p[0] | (p[1] << 8u); }
ULONGLONG get32(const BYTE *p) { return get16(p) | (static_cast<ULONGLONG>(get16(p + 2)) << 16u); }
void put32(BYTE *p, ULONGLONG value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<BYTE>(value >> (8 * i));
  }
}

// On a handle opened for synchronous use, the OVERLAPPED only carries the file position, split
// here into its two 32-bit halves.
OVERLAPPED at(ULONGLONG offset) {
  OVERLAPPED position{};
  position.u.s.Offset = static_cast<DWORD>(offset);
  position.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// Where the true end record starts, or -1.
template <typename Zip> long long findEndRecord(Zip &zip, ULONGLONG size) {
  // At most 22 + 65535 = 65557 bytes are read, however large the archive is.
  std::size_t tailSize =
      static_cast<std::size_t>(std::min<ULONGLONG>(size, kEndRecordSize + kMaxCommentSize));
  if (tailSize < kEndRecordSize) {
    return -1;
  }
  ULONGLONG tailStart = size - tailSize;
  std::vector<BYTE> tail(tailSize);
  if (!zip.readAt(tailStart, tail.data(), tailSize)) {
    return -1;
  }
  // The test runs before the decrement, so the unsigned index still reaches 0: a 22-byte tail
  // starts at 1 and checks position 0 once.
  for (std::size_t i = tailSize - kEndRecordSize + 1; i-- > 0;) {
    if (std::memcmp(&tail[i], "PK\x05\x06", 4) == 0 &&
        i + kEndRecordSize + get16(&tail[i + 20]) == tailSize) {
      // The position in the tail becomes a position in the file. In a 100-byte archive with a
      // 10-byte comment the match is at 68, since 68 + 22 + 10 = 100.
      return static_cast<long long>(tailStart + i);
    }
  }
  return -1;
}

// The fix-up over `zip` (readAt/writeAt by offset, size()): nullptr when done, else the
// refusal's text, with nothing written.
template <typename Zip> const char *fixupOffsets(Zip &zip, ULONGLONG shift) {
  const ULONGLONG size = zip.size();
  if (size == 0) {
    return kFixupEmptyFile;
  }
  long long found = findEndRecord(zip, size);
  if (found < 0) {
    return kFixupNoZip;
  }
  auto endRecord = static_cast<ULONGLONG>(found);
  BYTE record[kEndRecordSize];
  if (!zip.readAt(endRecord, record, sizeof record)) {
    return kFixupStructureError;
  }
  unsigned disk = get16(record + 4);
  unsigned directoryDisk = get16(record + 6);
  unsigned entriesHere = get16(record + 8);
  unsigned entries = get16(record + 10);
  ULONGLONG directorySize = get32(record + 12);
  ULONGLONG directoryOffset = get32(record + 16);
  BYTE locator[4] = {};
  // The ZIP64 locator stands directly before the end record; the size test comes first because the
  // subtraction would wrap in a shorter file.
  bool hasZip64Locator = endRecord >= kZip64LocatorSize &&
                         zip.readAt(endRecord - kZip64LocatorSize, locator, 4) &&
                         std::memcmp(locator, "PK\x06\x07", 4) == 0;
  if (hasZip64Locator || entries == 0xFFFF || directorySize == 0xFFFFFFFF ||
      directoryOffset == 0xFFFFFFFF) {
    return kFixupZip64;
  }
  // Differing counts mean that part of the directory lies on another volume.
  if (disk != 0 || directoryDisk != 0 || entriesHere != entries) {
    return kFixupMultiVolume;
  }
  // The first test must come first: it keeps the subtraction in the second from wrapping. Together
  // they make sure that the prefix below is not negative.
  if (directorySize > endRecord || endRecord - directorySize < directoryOffset) {
    return kFixupStructureError;
  }
  ULONGLONG directoryStart = endRecord - directorySize;
  // With the end record at 5000, a directory of 300 bytes starts at 4700; if the record says 4200,
  // then 500 bytes stand in front of the archive.
  ULONGLONG prefix = directoryStart - directoryOffset;

  // The size is already known to fit in front of the end record, so a false value cannot ask for
  // more memory than the archive's own size.
  std::vector<BYTE> directory(static_cast<std::size_t>(directorySize));
  if (!directory.empty() && !zip.readAt(directoryStart, directory.data(), directory.size())) {
    return kFixupStructureError;
  }
  std::size_t position = 0;
  for (unsigned i = 0; i < entries; ++i) {
    // `position` never passes the end of the directory, because each entry's length is checked
    // before it is added; the subtraction therefore cannot wrap.
    if (directory.size() - position < kEntrySize ||
        std::memcmp(&directory[position], "PK\x01\x02", 4) != 0) {
      return kFixupStructureError;
    }
    BYTE *entry = &directory[position];
    ULONGLONG localOffset = get32(entry + 42);
    if (get32(entry + 20) == 0xFFFFFFFF || get32(entry + 24) == 0xFFFFFFFF ||
        localOffset == 0xFFFFFFFF) {
      return kFixupZip64;
    }
    if (get16(entry + 34) != 0) {
      return kFixupMultiVolume;
    }
    BYTE local[4] = {};
    // A local header has to start before the directory and carry its own signature, which shows
    // that the computed prefix is right for this entry.
    if (localOffset + prefix >= directoryStart || !zip.readAt(localOffset + prefix, local, 4) ||
        std::memcmp(local, "PK\x03\x04", 4) != 0) {
      return kFixupStructureError;
    }
    if (localOffset + prefix + shift > kMaxOffset) {
      return kFixupTooLarge;
    }
    // The prefix stays in the file, so it is added along with the shift: offset 0, prefix 500 and
    // shift 60000 give 60500. Only the copy in memory changes here.
    put32(entry + 42, localOffset + prefix + shift);
    // Name, extra field and comment follow the fixed part, and their three lengths lead to the
    // next entry.
    std::size_t length = kEntrySize + get16(entry + 28) + get16(entry + 30) + get16(entry + 32);
    if (length > directory.size() - position) {
      return kFixupStructureError;
    }
    position += length;
  }
  // The loop does not cover this offset, and an archive without entries has no other check of the
  // shift.
  if (directoryOffset + prefix + shift > kMaxOffset) {
    return kFixupTooLarge;
  }
  put32(record + 16, directoryOffset + prefix + shift);

  // Every check has passed: only now is the archive changed.
  if ((!directory.empty() && !zip.writeAt(directoryStart, directory.data(), directory.size())) ||
      !zip.writeAt(endRecord, record, sizeof record)) {
    return kFixupCannotWrite;
  }
  return nullptr;
}

// An archive in a file, read and written in place.
class FileZip {
public:
  FileZip(HANDLE file, ULONGLONG size) : file_(file), size_(size) {}
  ULONGLONG size() const { return size_; }
  bool readAt(ULONGLONG offset, BYTE *buffer, std::size_t size) {
    OVERLAPPED position = at(offset);
    DWORD got = 0;
    // A short read counts as a failure, so callers never look at a partly filled buffer.
    return ReadFile(file_, buffer, static_cast<DWORD>(size), &got, &position) && got == size;
  }
  bool writeAt(ULONGLONG offset, const BYTE *buffer, std::size_t size) {
    OVERLAPPED position = at(offset);
    DWORD put = 0;
    return WriteFile(file_, buffer, static_cast<DWORD>(size), &put, &position) && put == size;
  }

private:
  HANDLE file_;
  ULONGLONG size_;
};

// An archive in memory.
class MemoryZip {
public:
  explicit MemoryZip(std::vector<BYTE> &bytes) : bytes_(bytes) {}
  ULONGLONG size() const { return bytes_.size(); }
  bool readAt(ULONGLONG offset, BYTE *buffer, std::size_t size) {
    // Comparing with the remaining length avoids the sum of offset and size, which could overflow.
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      return false;
    }
    std::memcpy(buffer, bytes_.data() + offset, size);
    return true;
  }
  bool writeAt(ULONGLONG offset, const BYTE *buffer, std::size_t size) {
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      return false;
    }
    std::memcpy(bytes_.data() + offset, buffer, size);
    return true;
  }

private:
  // A reference, so writes change the caller's vector, which must outlive this object.
  std::vector<BYTE> &bytes_;
};

} // namespace

bool FixupSelfExtractZip(LPCSTR path, HWND owner, ULONGLONG shift) {
  platform::win::UniqueHandle probe(CreateFileA(path, GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER fileSize{};
  if (!probe.valid() || !GetFileSizeEx(probe.get(), &fileSize)) {
    return ShowSelfExtractRefusal(owner, kFixupCannotOpen);
  }
  // The first handle must be closed before the next open, which shares with nobody and would fail
  // while this one is held.
  probe.reset();
  if (fileSize.QuadPart == 0) {
    return ShowSelfExtractRefusal(owner, kFixupEmptyFile);
  }
  platform::win::UniqueHandle file(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return ShowSelfExtractRefusal(owner, kFixupCannotOpen);
  }
  FileZip zip(file.get(), static_cast<ULONGLONG>(fileSize.QuadPart));
  if (const char *refusal = fixupOffsets(zip, shift)) {
    return ShowSelfExtractRefusal(owner, refusal);
  }
  return true;
}

const char *FixupSelfExtractZipInMemory(std::vector<BYTE> &zip, ULONGLONG shift) {
  MemoryZip memory(zip);
  return fixupOffsets(memory, shift);
}

// The constant false lets a caller show the text and return failure in one statement.
bool ShowSelfExtractRefusal(HWND owner, const char *text) {
  MessageBoxA(owner, text, kFixupCaption, MB_OK | MB_ICONINFORMATION);
  return false;
}
