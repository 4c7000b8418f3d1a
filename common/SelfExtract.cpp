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
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::size_t kEntrySize = 46;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr ULONGLONG kMaxOffset = 0xFFFFFFFEull; // 0xFFFFFFFF means "look in ZIP64"

bool refuse(HWND owner, const char *text) {
  MessageBoxA(owner, text, kFixupCaption, MB_OK | MB_ICONINFORMATION);
  return false;
}

unsigned get16(const BYTE *p) { return p[0] | (p[1] << 8u); }
ULONGLONG get32(const BYTE *p) { return get16(p) | (static_cast<ULONGLONG>(get16(p + 2)) << 16u); }
void put32(BYTE *p, ULONGLONG value) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<BYTE>(value >> (8 * i));
  }
}

OVERLAPPED at(ULONGLONG offset) {
  OVERLAPPED position{};
  position.u.s.Offset = static_cast<DWORD>(offset);
  position.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

bool readAt(HANDLE file, ULONGLONG offset, BYTE *buffer, std::size_t size) {
  OVERLAPPED position = at(offset);
  DWORD got = 0;
  return ReadFile(file, buffer, static_cast<DWORD>(size), &got, &position) && got == size;
}

bool writeAt(HANDLE file, ULONGLONG offset, const BYTE *buffer, std::size_t size) {
  OVERLAPPED position = at(offset);
  DWORD put = 0;
  return WriteFile(file, buffer, static_cast<DWORD>(size), &put, &position) && put == size;
}

// Where the true end record starts, or -1.
long long findEndRecord(HANDLE file, ULONGLONG size) {
  std::size_t tailSize =
      static_cast<std::size_t>(std::min<ULONGLONG>(size, kEndRecordSize + kMaxCommentSize));
  if (tailSize < kEndRecordSize) {
    return -1;
  }
  ULONGLONG tailStart = size - tailSize;
  std::vector<BYTE> tail(tailSize);
  if (!readAt(file, tailStart, tail.data(), tailSize)) {
    return -1;
  }
  for (std::size_t i = tailSize - kEndRecordSize + 1; i-- > 0;) {
    if (std::memcmp(&tail[i], "PK\x05\x06", 4) == 0 &&
        i + kEndRecordSize + get16(&tail[i + 20]) == tailSize) {
      return static_cast<long long>(tailStart + i);
    }
  }
  return -1;
}

} // namespace

bool FixupSelfExtractZip(LPCSTR path, HWND owner, ULONGLONG shift) {
  platform::win::UniqueHandle probe(CreateFileA(path, GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER fileSize{};
  if (!probe.valid() || !GetFileSizeEx(probe.get(), &fileSize)) {
    return refuse(owner, kFixupCannotOpen);
  }
  probe.reset();
  if (fileSize.QuadPart == 0) {
    return refuse(owner, kFixupEmptyFile);
  }
  platform::win::UniqueHandle file(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return refuse(owner, kFixupCannotOpen);
  }
  auto size = static_cast<ULONGLONG>(fileSize.QuadPart);

  long long found = findEndRecord(file.get(), size);
  if (found < 0) {
    return refuse(owner, kFixupNoZip);
  }
  auto endRecord = static_cast<ULONGLONG>(found);
  BYTE record[kEndRecordSize];
  if (!readAt(file.get(), endRecord, record, sizeof record)) {
    return refuse(owner, kFixupStructureError);
  }
  unsigned disk = get16(record + 4);
  unsigned directoryDisk = get16(record + 6);
  unsigned entriesHere = get16(record + 8);
  unsigned entries = get16(record + 10);
  ULONGLONG directorySize = get32(record + 12);
  ULONGLONG directoryOffset = get32(record + 16);
  BYTE locator[4] = {};
  bool hasZip64Locator = endRecord >= kZip64LocatorSize &&
                         readAt(file.get(), endRecord - kZip64LocatorSize, locator, 4) &&
                         std::memcmp(locator, "PK\x06\x07", 4) == 0;
  if (hasZip64Locator || entries == 0xFFFF || directorySize == 0xFFFFFFFF ||
      directoryOffset == 0xFFFFFFFF) {
    return refuse(owner, kFixupZip64);
  }
  if (disk != 0 || directoryDisk != 0 || entriesHere != entries) {
    return refuse(owner, kFixupMultiVolume);
  }
  if (directorySize > endRecord || endRecord - directorySize < directoryOffset) {
    return refuse(owner, kFixupStructureError);
  }
  ULONGLONG directoryStart = endRecord - directorySize;
  ULONGLONG prefix = directoryStart - directoryOffset;

  std::vector<BYTE> directory(static_cast<std::size_t>(directorySize));
  if (!directory.empty() &&
      !readAt(file.get(), directoryStart, directory.data(), directory.size())) {
    return refuse(owner, kFixupStructureError);
  }
  std::size_t position = 0;
  for (unsigned i = 0; i < entries; ++i) {
    if (directory.size() - position < kEntrySize ||
        std::memcmp(&directory[position], "PK\x01\x02", 4) != 0) {
      return refuse(owner, kFixupStructureError);
    }
    BYTE *entry = &directory[position];
    ULONGLONG localOffset = get32(entry + 42);
    if (get32(entry + 20) == 0xFFFFFFFF || get32(entry + 24) == 0xFFFFFFFF ||
        localOffset == 0xFFFFFFFF) {
      return refuse(owner, kFixupZip64);
    }
    if (get16(entry + 34) != 0) {
      return refuse(owner, kFixupMultiVolume);
    }
    BYTE local[4] = {};
    if (localOffset + prefix >= directoryStart ||
        !readAt(file.get(), localOffset + prefix, local, 4) ||
        std::memcmp(local, "PK\x03\x04", 4) != 0) {
      return refuse(owner, kFixupStructureError);
    }
    if (localOffset + prefix + shift > kMaxOffset) {
      return refuse(owner, kFixupTooLarge);
    }
    put32(entry + 42, localOffset + prefix + shift);
    std::size_t length = kEntrySize + get16(entry + 28) + get16(entry + 30) + get16(entry + 32);
    if (length > directory.size() - position) {
      return refuse(owner, kFixupStructureError);
    }
    position += length;
  }
  if (directoryOffset + prefix + shift > kMaxOffset) {
    return refuse(owner, kFixupTooLarge);
  }
  put32(record + 16, directoryOffset + prefix + shift);

  // Every check has passed: only now is the file changed.
  if ((!directory.empty() &&
       !writeAt(file.get(), directoryStart, directory.data(), directory.size())) ||
      !writeAt(file.get(), endRecord, record, sizeof record)) {
    return refuse(owner, kFixupCannotWrite);
  }
  return true;
}
