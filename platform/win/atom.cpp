// platform/win/atom.cpp - a counted, case-insensitive name table per process

#include "platform/win/atom.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Maps names to 16-bit atoms through one vector behind a mutex: the entry at index i is atom
// 0xC000 + i, so an atom leads straight to its slot, while a name is found by a linear scan.
// Entries are never erased; a count of 0 marks a slot for reuse, which keeps the other atoms'
// numbers fixed. Integer names are worked out without touching the table.
constexpr WORD kFirstStringAtom = 0xC000;
constexpr size_t kMaxAtomName = 255;
// 0x10000 - 0xC000 = 16384 slots, so the last atom is 0xFFFF and still fits a WORD.
constexpr size_t kTableSize = 0x10000 - kFirstStringAtom;

struct AtomEntry {
  std::string name;
  unsigned count = 0; // 0: the slot is free
};

struct AtomTable {
  std::mutex mutex; // guards entries
  std::vector<AtomEntry> entries;
};

AtomTable &table() {
  static AtomTable atoms;
  return atoms;
}

// "#123" -> 123 when it is an integer atom name; false otherwise.
bool integerAtom(const char *name, WORD &value) {
  if (name[0] != '#' || name[1] == '\0')
    return false;
  unsigned long number = 0;
  for (const char *p = name + 1; *p; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    number = number * 10 + static_cast<unsigned long>(*p - '0');
    // Checked after each digit, so number cannot overflow on a long name. "#49151" is an integer
    // atom; "#49152" fails here and is treated as a string name.
    if (number >= kFirstStringAtom)
      return false;
  }
  value = static_cast<WORD>(number);
  return true;
}

bool validName(LPCSTR name) {
  size_t length = name ? std::strlen(name) : 0;
  return length > 0 && length <= kMaxAtomName;
}

} // namespace

ATOM AddAtomA(LPCSTR lpString) {
  if (!validName(lpString)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WORD value = 0;
  if (integerAtom(lpString, value)) {
    if (value == 0)
      SetLastError(ERROR_INVALID_PARAMETER);
    return value;
  }
  AtomTable &atoms = table();
  std::lock_guard lock(atoms.mutex);
  // The vector's size stands for "no free slot found yet". The scan goes on past a free slot
  // because the name may sit further along: with slots A, free, B, adding "b" counts up slot 2 and
  // returns 0xC002.
  size_t freeSlot = atoms.entries.size();
  for (size_t i = 0; i < atoms.entries.size(); ++i) {
    AtomEntry &entry = atoms.entries[i];
    if (entry.count == 0) {
      freeSlot = std::min(freeSlot, i);
      continue;
    }
    // A match leaves the stored spelling alone: adding "Foo" and then "FOO" yields one atom whose
    // name reads back as "Foo".
    if (platform::iequals(entry.name, lpString)) {
      ++entry.count;
      return static_cast<ATOM>(kFirstStringAtom + i);
    }
  }
  if (freeSlot == atoms.entries.size()) {
    if (atoms.entries.size() >= kTableSize) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    atoms.entries.emplace_back();
  }
  atoms.entries[freeSlot] = AtomEntry{lpString, 1};
  return static_cast<ATOM>(kFirstStringAtom + freeSlot);
}

ATOM FindAtomA(LPCSTR lpString) {
  if (!validName(lpString)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WORD value = 0;
  if (integerAtom(lpString, value))
    return value;
  AtomTable &atoms = table();
  std::lock_guard lock(atoms.mutex);
  for (size_t i = 0; i < atoms.entries.size(); ++i)
    if (atoms.entries[i].count > 0 && platform::iequals(atoms.entries[i].name, lpString))
      return static_cast<ATOM>(kFirstStringAtom + i);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return 0;
}

ATOM DeleteAtom(ATOM nAtom) {
  if (nAtom < kFirstStringAtom)
    return 0; // integer atoms are not stored
  AtomTable &atoms = table();
  std::lock_guard lock(atoms.mutex);
  size_t index = nAtom - kFirstStringAtom;
  if (index >= atoms.entries.size() || atoms.entries[index].count == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nAtom;
  }
  if (--atoms.entries[index].count == 0)
    atoms.entries[index].name.clear();
  return 0;
}

UINT GetAtomNameA(ATOM nAtom, LPSTR lpBuffer, int nSize) {
  if (!lpBuffer || nSize <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name;
  if (nAtom < kFirstStringAtom) {
    if (nAtom == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    name = "#" + std::to_string(nAtom);
  } else {
    AtomTable &atoms = table();
    std::lock_guard lock(atoms.mutex);
    size_t index = nAtom - kFirstStringAtom;
    if (index >= atoms.entries.size() || atoms.entries[index].count == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    // Copied under the lock, so another thread's DeleteAtom cannot clear the name while the
    // caller's buffer is filled below.
    name = atoms.entries[index].name;
  }
  // One byte is kept for the NUL: "Alpha" with nSize 4 gives "Alp" and returns 3.
  size_t copied = std::min(name.size(), static_cast<size_t>(nSize - 1));
  std::memcpy(lpBuffer, name.data(), copied);
  lpBuffer[copied] = '\0';
  return static_cast<UINT>(copied);
}
