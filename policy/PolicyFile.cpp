// policy/PolicyFile.cpp - policy files, the list file, the checksum and the export file
//
// Divisions: names and paths; the checksum key setting; values in the policy file;
// saving; loading; the checksum; export and import.

#include "policy/PolicyCriteria.h"

#include "policy/PolicyPropertyTable.h"
#include "policy/SecurePolicyDirFile.h"

#include "common/ExecutionTrace.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/base/win_error.h"
#include "platform/win/file.h"
#include "platform/win/handle.h"
#include "platform/win/profile.h"
#include "platform/win/profile_commit.h"
#include "platform/win/registry.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

// Sections and keys of the policy file, the list file and the export file.
constexpr const char* kPolicySection = "Policy";
constexpr const char* kEmailSettingsSection = "EmailSettings";
constexpr const char* kFolderAdminsSection = "FolderAdmins";
constexpr const char* kActionTagsSection = "PolicyActionTags";
constexpr const char* kNameKey = "Name";
constexpr const char* kListNameKey = "Name%d";
constexpr const char* kEnabledKey = "Enabled";
constexpr const char* kOneOffEnabledKey = "OneOffEnabled";
constexpr const char* kPolicyCountKey = "PolicyCount";
constexpr const char* kAttsMatchAllKey = "AttsMatchAll";
constexpr const char* kIndexKey = "Index%d";
constexpr const char* kComparisonKey = "Comparason%d"; // spelt so in every policy file
constexpr const char* kTextKey = "Text%d";
constexpr const char* kWhatFoldersKey = "WhatFolders";
constexpr const char* kWhatMBoxesKey = "WhatMBoxes";
constexpr const char* kWhatFolderRootKey = "WhatFolderRoot";
constexpr const char* kWhatFolderRootIDKey = "WhatFolderRootID";
constexpr const char* kWhatScopeKey = "WhatScope";
constexpr const char* kWhatFolderDeleteKey = "WhatFolderDelete";
constexpr const char* kActionKey = "Action";
constexpr const char* kActionFolderNameKey = "ActionFolderName";
constexpr const char* kMatchIfAnyKey = "MatchIfAnyCriteriaMatch";
constexpr const char* kActionFolderIdKey = "ActionFolderId";
constexpr const char* kCreateSubfoldersKey = "CreateSubfolders";
constexpr const char* kOnlyModifiedKey = "OnlyModified";
// Two neighbouring keys differ from the others in use. A missing TagMessages key loads as TRUE,
// and the tag name stored next to it is emptied on save unless OnlyModified is set.
constexpr const char* kTagMessagesKey = "TagMessages";
constexpr const char* kTagNameKey = "OnlyModifiedTagName";
constexpr const char* kTagNameFixedKey = "OnlyModifiedTagNameFixed";
constexpr const char* kRemoveGhostsKey = "RemoveGhosts";
constexpr const char* kRemoveOriginalsKey = "RemoveOriginals";
constexpr const char* kCreateGhostsKey = "CreateGhosts";
constexpr const char* kPolicyGuidKey = "PolicyGuid";
// Used in two sections of the policy file: in Policy it counts the policy's mailboxes, in
// FolderAdmins it counts the folder administrators. The section name is what keeps the two counts
// and their entries apart.
constexpr const char* kMailboxCountKey = "PolicyMailboxCount";
constexpr const char* kAdminCountKey = "PolicyAdminMailboxCount";
constexpr const char* kFolderPermissionsKey = "FolderPermissions";
constexpr const char* kMailBodyTextKey = "MailBodyText";
constexpr const char* kMailSubjectKey = "MailSubject";
constexpr const char* kPropVersionKey = "PropVersion";
constexpr const char* kActionPSTNameKey = "ActionPSTName";
constexpr const char* kActionLocationKey = "ActionLocation";
constexpr const char* kCheckOfflineLinksKey = "CheckOfflineLinks";
constexpr const char* kSchedulePresentKey = "SchedulePresent";
constexpr const char* kChecksumKey = "Checksum";
constexpr const char* kTagCountKey = "Count";
// Filled with base name, joiner and number, so policy 3 of an export file has the section
// "Policy-3" and its administrators the section "EmailSettings-3".
constexpr const char* kExportSectionFormat = "%s%s%d";
constexpr const char* kExportSectionJoiner = "-";
// The longest tag name that is read whole. The read buffer has one byte more for the terminating
// zero, and a longer name arrives cut to 99 characters.
constexpr DWORD kMaxActionTag = 99;
constexpr const char* kStagingSuffix = ".saving";

// The share folder's own folders: a policy folder of one of these names would have its
// rights reset and its files deleted with the policy.
constexpr const char* kReservedSafeNames[] = {
    "Audit", "PolicyData", "RunOnce", "logs", kPermsRefDirCopy, kPermsRefDirMove,
    kPermsRefDirDelete, kPermsRefDirNone};

// Checksum constants. One set is used by every deliverable that saves or loads
// policies; changing any of them makes every stored policy fail its checksum.
constexpr unsigned kSeedName = 27;
// A seed is the weight of the first character in keyedSum, and each later character weighs one
// more. The seeds all differ, so moving a text from one field to another normally changes the
// checksum.
constexpr unsigned kSeedServer = 147;
constexpr unsigned kSeedScheduleAddress = 164;
constexpr unsigned kSeedFolderRoot = 47;
constexpr unsigned kSeedActionFolder = 78;
constexpr unsigned kSeedTagName = 33;
constexpr unsigned kSeedMailboxAddress = 69;
constexpr unsigned kSeedCriterionText = 161;
// A multiplier weighs a number that goes into the sum through addTimes. A field that holds 0 adds
// nothing, whatever its multiplier is.
constexpr unsigned kMultiplierScheduleHour = 11;
constexpr unsigned kMultiplierMailboxScope = 96;
constexpr unsigned kMultiplierFolderScope = 43;
constexpr unsigned kMultiplierScopeWord = 48;
constexpr unsigned kMultiplierDeletedItems = 51;
constexpr unsigned kMultiplierAction = 42;
constexpr unsigned kMultiplierEveryHours = 45;
constexpr unsigned kMultiplierCriterionIndex = 52;
// A constant is added whole when its flag has the state that counts, and nothing is added
// otherwise. For TagMessages the state that counts is off, for the other flags it is on.
constexpr unsigned kConstantCreateSubfolders = 8397;
constexpr unsigned kConstantOnlyModified = 1267;
constexpr unsigned kConstantTagMessagesOff = 7383;
constexpr unsigned kConstantTagNameFixed = 3208;
constexpr unsigned kConstantCreateGhosts = 3265;
constexpr unsigned kConstantRemoveGhosts = 686;
constexpr unsigned kConstantRemoveOriginals = 8700;
// Keeps the shift in Checksum::fold between 0 and 12, so that a 16-bit value shifted by it still
// fits in 32 bits.
constexpr unsigned kFoldModulus = 13;
// Stands in for a computed sum of 0 (it is 23063 in decimal), because LoadCriteria takes a stored
// 0, or a missing key, as "no checksum".
constexpr int kChecksumForZero = 0x5A17;

// A criterion row the loader accepts; import and save refuse every other, so that no
// policy is written that would never load.
bool isKnownCriterionRow(int index) { return index >= 0 && index < kPolicyPropertyRows; }

constexpr const char* kTraceUnknownRow =
    "LoadCriteria skipping policy '%s' as it refers to criteria type %d which is unknown";
constexpr const char* kTraceSaveUnknownRow =
    "SaveCriteria: policy '%s' refers to criteria type %d which is unknown";
constexpr const char* kTraceImportUnknownRow =
    "ImportPolicy refused policy '%s': it refers to criteria type %d which is unknown";
constexpr const char* kTraceCutShort =
    "LoadCriteria skipping policy '%s' as its file ends inside a line end";
// Reads of a setting whose size keeps changing under the reader give up after this.
constexpr int kSettingReadAttempts = 4;

// The pattern must hold exactly one %d. The longest key, Comparason%d, needs 10 characters plus at
// most 11 for the number, well inside the buffer.
std::string format(const char* pattern, int n) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, n);
  return text;
}

// Must give the same text for export and import, since the section name is the only link between a
// policy's number and its values in the file.
std::string exportSection(const char* base, int n) {
  char text[128];
  std::snprintf(text, sizeof text, kExportSectionFormat, base, kExportSectionJoiner, n);
  return text;
}

// The text between the first and the last mark when the value holds two or more;
// otherwise the value as read. (The last mark, not the second, so that a string that
// holds the mark byte itself - as UTF-8 text often does - comes back whole.)
std::string withoutMarks(const std::string& value) {
  // With M as the mark, "MabcM" has first = 0 and last = 4, so the result is the three characters
  // from position 1. "MM" gives an empty string, and a value with one mark or none falls through
  // to the early return.
  size_t first = value.find(kPolicyStringMark);
  size_t last = value.rfind(kPolicyStringMark);
  if (first == std::string::npos || first == last)
    return value;
  return value.substr(first + 1, last - first - 1);
}

// Import's form: marks are stripped only when the value starts with one.
std::string withoutLeadingMarks(const std::string& value) {
  // A text that merely contains marks further in is left alone here, where withoutMarks would cut
  // away what stands before the first one.
  if (value.empty() || value.front() != kPolicyStringMark)
    return value;
  return withoutMarks(value);
}

// Adds two characters to the text. SaveCriteria allows for them when it compares lengths with
// kMaxPolicyString.
std::string marked(const std::string& text) {
  return std::string(1, kPolicyStringMark) + text + kPolicyStringMark;
}

// The profile call drops outer blanks and a pair of enclosing quotes, which is why texts are
// stored between marks. It also cuts a value at kMaxPolicyString characters without reporting an
// error, so the length has to be checked when saving.
std::string readRaw(const char* section, const char* key, const char* defaultValue,
                    const std::string& file) {
  char value[kMaxPolicyString + 1];
  GetPrivateProfileStringA(section, key, defaultValue, value, sizeof value, file.c_str());
  return value;
}

// A missing key gives the default. The API returns an unsigned number and the cast can make it
// negative, so callers must expect values below 0: a negative count simply runs no loop, and a
// negative criterion row is refused.
int readInt(const char* section, const char* key, int defaultValue, const std::string& file) {
  return static_cast<int>(GetPrivateProfileIntA(section, key, defaultValue, file.c_str()));
}

// The 16 bytes of a GUID as kept in memory, and back.
std::string guidHex(const GUID& g) {
  // Bytes are taken lowest first by shifting, so the text doesn't depend on how the structure lies
  // in memory. Data1 of 0x11223344 becomes the bytes 44 33 22 11, and Data4 is copied in its own
  // order.
  BYTE bytes[16];
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<BYTE>(g.Data1 >> (8 * i));
  bytes[4] = static_cast<BYTE>(g.Data2);
  bytes[5] = static_cast<BYTE>(g.Data2 >> 8);
  bytes[6] = static_cast<BYTE>(g.Data3);
  bytes[7] = static_cast<BYTE>(g.Data3 >> 8);
  for (int i = 0; i < 8; ++i)
    bytes[8 + i] = g.Data4[i];
  return ExchangeEntryId(16, bytes).ToHexString();
}

// The reverse of guidHex. It gives no value for text that is not a whole GUID, and the callers
// differ in what they do then: loading refuses the policy, importing keeps the GUID it already
// has.
std::optional<GUID> guidFromHex(const std::string& text) {
  ExchangeEntryId id(text);
  // Both sizes are checked before any byte is read: the text must be 32 digits long and must also
  // have been turned into 16 bytes, or the indexing below would run past the data.
  if (text.size() != 32 || id.GetSize() != 16)
    return std::nullopt;
  const BYTE* b = id.GetBytes();
  GUID g{};
  // The widening casts come before the shifts, so that a top byte of 0x80 or more is not shifted
  // into the sign bit of an int. The bytes 44 33 22 11 give 0x11223344 again.
  g.Data1 = static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 |
            static_cast<DWORD>(b[2]) << 16 | static_cast<DWORD>(b[3]) << 24;
  g.Data2 = static_cast<WORD>(b[4] | b[5] << 8);
  g.Data3 = static_cast<WORD>(b[6] | b[7] << 8);
  for (int i = 0; i < 8; ++i)
    g.Data4[i] = b[8 + i];
  return g;
}

// Whether the open file's last byte is a carriage return with no line feed after it: a
// file cut short inside its last line end. A key a profile write adds to it would join
// that line, where no reader finds it.
bool endsInsideLineEnd(HANDLE file) {
  // An empty file is ruled out first because seeking to one byte before its end would fail. The
  // call moves the file pointer, so a caller that goes on to write must seek again.
  if (GetFileSize(file, nullptr) == 0 ||
      SetFilePointer(file, -1, nullptr, FILE_END) == INVALID_SET_FILE_POINTER)
    return false;
  char last = 0;
  DWORD read = 0;
  // A file that ends in a complete "\r\n" has '\n' as its last byte and gives false. A failed read
  // also gives false.
  return ReadFile(file, &last, 1, &read, nullptr) && read == 1 && last == '\r';
}

// Ends the line that such a file left open, so that the keys written next stand on lines
// of their own.
bool closeLastLine(const std::string& path) {
  // Share mode 0 keeps every other opener out while the last byte is looked at and the missing one
  // is added.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bool ok = true;
  // A file that already ends properly is left as it is and counts as success. Otherwise the single
  // "\n" turns the trailing "\r" into a full line end.
  if (endsInsideLineEnd(file)) {
    DWORD written = 0;
    ok = SetFilePointer(file, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER &&
         WriteFile(file, "\n", 1, &written, nullptr) && written == 1;
  }
  CloseHandle(file);
  return ok;
}

// The file a save is prepared in, removed unless it was put in place.
class StagedFile {
public:
  // The object owns the file at this path for its lifetime. Copying is deleted because two owners
  // would each remove the same file.
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Runs on every way out of SaveCriteria once the object exists, so a save that fails halfway
  // leaves no prepared file behind.
  ~StagedFile() { DeleteFileA(path_.c_str()); }
  // Starts from a copy of `original`, or empty when there is none.
  bool prepare(const std::string& original) {
    // The name is the same for every save of a policy, so a leftover must go first. With no
    // original to copy, its old keys would otherwise turn up in the new file.
    DeleteFileA(path_.c_str()); // what an interrupted save left
    // Nothing is created in this case. The first profile write makes the file.
    if (GetFileAttributesA(original.c_str()) == INVALID_FILE_ATTRIBUTES)
      return true;
    // The line end must be completed before any key is written, or the first key added at the end
    // would join the open line and be lost to readers.
    return CopyFileA(original.c_str(), path_.c_str(), FALSE) != FALSE && closeLastLine(path_);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// Profile writes into one file, remembering the first failure.
class IniWriter {
public:
  // Writes go on after a failure and the caller checks ok() once at the end, which keeps the long
  // lists of writes free of tests. The target must therefore be a file that can be thrown away, or
  // one whose partial content is acceptable.
  explicit IniWriter(std::string file) : file_(std::move(file)) {}
  void integer(const std::string& section, const std::string& key, int value) {
    plain(section, key, std::to_string(value));
  }
  void plain(const std::string& section, const std::string& key, const std::string& value) {
    if (!WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), file_.c_str()))
      fail(GetLastError());
  }
  // For free text, which may begin or end with blanks or quotes. Numbers, GUIDs and hex
  // identifiers go through plain or integer, as they have nothing to protect.
  void string(const std::string& section, const std::string& key, const std::string& value) {
    plain(section, key, marked(value));
  }
  // Stores the count and then the entries numbered from 0, the layout readEntries expects. Entries
  // left from a longer earlier list stay in the file, but the new count keeps them from being
  // read.
  void entries(const std::string& section, const char* countKey, const UserIdList& list) {
    integer(section, countKey, static_cast<int>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i]->WriteToIni(section.c_str(), static_cast<int>(i), file_.c_str(), TRUE))
        fail(GetLastError());
    }
  }
  // Only the first error is kept, since later ones are often its consequences. An error code of 0
  // is replaced by ERROR_WRITE_FAULT, so a failed writer never reports success as its reason.
  void fail(DWORD error) {
    if (ok_)
      error_ = error ? error : static_cast<DWORD>(ERROR_WRITE_FAULT);
    ok_ = false;
  }
  bool ok() const { return ok_; }
  DWORD error() const { return error_; }
  const std::string& file() const { return file_; }

private:
  std::string file_;
  bool ok_ = true;
  DWORD error_ = 0;
};

// An absent schedule: the defaults, and no addresses either, since none are stored and
// the checksum counts them.
void resetSchedule(CSchedule& schedule) {
  // CalculateChecksum reads the schedule's hour, interval and kind even if no schedule is stored.
  // Saving and loading must both put the same values there, or the two sums would differ.
  schedule.SetDefaults();
  schedule.Addresses.clear();
}

// Reads `countKey` and that many entries; none for a damaged count.
std::optional<UserIdList> readEntries(const std::string& section, const char* countKey,
                                      const std::string& file) {
  // A missing or negative count gives an empty list, which is valid. Only a count above the limit
  // gives no list at all, so callers can tell "none stored" from "damaged".
  int count = readInt(section.c_str(), countKey, 0, file);
  if (count > kMaxStoredListEntries)
    return std::nullopt;
  UserIdList list;
  for (int i = 0; i < count; ++i) {
    auto entry = std::make_unique<ExtendedUserId>();
    entry->ReadFromIni(section.c_str(), i, file.c_str(), TRUE, 0);
    list.push_back(std::move(entry));
  }
  return list;
}

// Whether every entry's strings read back whole.
bool entriesFit(const UserIdList& list) {
  // An empty list passes. SaveCriteria asks this before it touches the disk, because an entry cut
  // on storing would come back different and could fail the checksum.
  return std::all_of(list.begin(), list.end(), [](const auto& e) { return e->FitsIni(); });
}

// ---- Checksum arithmetic ----------------------------------------------------------------

class Checksum {
public:
  // Holds one running 16-bit value. Additions can be swapped among themselves, but fold moves the
  // bits collected so far, so an addition moved across a fold gives another result.
  explicit Checksum(std::string key) : key_(std::move(key)) {}

  // Each character's exclusive-or with the key character at its position (the key
  // used with its terminating zero), times (seed + position), summed in 16 bits.
  unsigned keyedSum(const std::string& text, unsigned seed) const {
    // With key "AB" there are three positions: 'A', 'B' and zero. For the text "abc" and seed 27
    // the terms are 32*27, 32*28 and 99*29, in all 4631; a fourth character would meet 'A' again.
    const size_t positions = key_.size() + 1;
    unsigned sum = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const size_t at = i % positions;
      // Key and text characters are taken as unsigned bytes, so those above 127 are not
      // sign-extended and the sum is the same whether char is signed or not.
      const unsigned k = at < key_.size() ? static_cast<unsigned char>(key_[at]) : 0u;
      sum = (sum + (static_cast<unsigned char>(text[i]) ^ k) * (seed + static_cast<unsigned>(i))) &
            0xFFFFu;
    }
    return sum;
  }
  void add(unsigned amount) { value_ = (value_ + amount) & 0xFFFFu; }
  // The conversion to unsigned makes a negative field wrap in a defined way: -1 times 42 leaves
  // 65494 after the mask in add.
  void addTimes(int field, unsigned multiplier) { add(static_cast<unsigned>(field) * multiplier); }
  // Tests for non-zero only, so a flag stored as 2 adds the same constant as one stored as 1.
  void addIf(BOOL flag, unsigned constant) {
    if (flag)
      add(constant);
  }
  // Shift left by the field modulo the modulus and fold the bits above 16 back in.
  void fold(int field) {
    // In effect a rotation to the left within 16 bits. 0x9001 with field 1 becomes 0x12002, and
    // the bit above 16 comes back in as 0x2003. Fields 0 and 13 both give shift 0 and leave the
    // value as it was.
    const unsigned shift = static_cast<unsigned>(field) % kFoldModulus;
    const std::uint32_t wide = static_cast<std::uint32_t>(value_) << shift;
    value_ = ((wide & 0xFFFFu) + (wide >> 16)) & 0xFFFFu;
  }
  // For diagnosis only: comparing the traces of two runs shows the first step at which their sums
  // part. The numbers are labels with gaps and don't enter the sum.
  void step(int number) const { Trace(5, "At step %d checksum=%d", number, static_cast<int>(value_)); }
  // Gives 1 to 65535 and never 0, which the loader relies on to recognise a policy without a
  // checksum.
  int result() const {
    const unsigned low = value_ & 0xFFFFu;
    return low == 0 ? kChecksumForZero : static_cast<int>(low);
  }

private:
  std::string key_;
  unsigned value_ = 0;
};

} // namespace

// ---- Names and paths --------------------------------------------------------------------

std::string MakeSafePolicyName(const std::string& name) {
  // Works byte by byte: "Old mail #2" becomes "Old_mail__2", and a character of several bytes
  // becomes as many underscores. Different names can meet in one form, "A-B" and "A B" both giving
  // "A_B", so SaveCriteria checks who holds the folder.
  std::string safe = name;
  for (char& c : safe) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit)
      c = '_';
  }
  // The comparison ignores case as Windows paths do, so "LOGS" becomes "LOGS_" and stays clear of
  // the share's own logs folder.
  for (const char* reserved : kReservedSafeNames) {
    if (platform::iequals(safe, reserved)) {
      safe += '_';
      break;
    }
  }
  return safe;
}

// Keeps a name from standing for the share folder itself, its parent or a path of several parts.
// Of the names MakeSafePolicyName builds, only the empty one can fail here, as all separators and
// dots have become underscores.
bool IsUsableSafePolicyName(const std::string& safeName) {
  return !safeName.empty() && safeName != "." && safeName != ".." &&
         safeName.find_first_of("\\/:") == std::string::npos;
}

// The result ends in a backslash, so callers append a file or folder name directly.
std::string PolicySharePath(const std::string& server) {
  return "\\\\" + server + "\\" + kPolicyShareFolder + "\\";
}

// Appends to the caller's list without emptying it. A missing list file gives a count of 0 and
// adds nothing.
void ReadPolicyActionTags(const std::string& server, std::vector<std::string>& tags) {
  const std::string file = PolicySharePath(server) + kPolicyListFile;
  int count = readInt(kActionTagsSection, kTagCountKey, 0, file);
  if (count > kMaxStoredListEntries)
    count = 0; // a damaged count lists nothing
  for (int i = 0; i < count; ++i) {
    char name[kMaxActionTag + 1];
    GetPrivateProfileStringA(kActionTagsSection, format(kListNameKey, i).c_str(), "", name,
                             sizeof name, file.c_str());
    // A number whose key is missing adds an empty string, so the names after it keep their
    // positions.
    tags.emplace_back(name);
  }
}

// ---- The checksum key setting -----------------------------------------------------------

const char kDefaultPolicyChecksumKey[178] =
    "P1bEeguMhu3@*jD-hG'Bj/wgnWal5]MG*g)}m:C~_T{4m[Q-XkAh>vA9K,Zcc0xa{+5yOE})D-bI_&W2)WpwfLF8[GP<"
    "J-s^'uG3zf[ZQh/8Up!Zw(y<=~xB`m6TN_}.,T5oO%CD5qTjXvafO;P]#,gqx8}.%'E^a2U!]hyOc*C>eM+hw";
// The array size includes the terminating zero, which keyedSum uses as a key position of its own.
// The length of the key thus sets where it starts over, and a changed length alters the checksum
// of longer texts.
static_assert(sizeof(kDefaultPolicyChecksumKey) == 178, "the key has 177 characters");

// Read again at each call, so a changed setting takes effect with the next save or load. Policies
// saved under another key then fail their checksum. If the setting is absent, empty or not a
// string, the built-in key is used.
std::string PolicyChecksumKey() {
  platform::win::UniqueKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyChecksumKeyPath, 0, KEY_QUERY_VALUE, key.put()) !=
      ERROR_SUCCESS)
    return kDefaultPolicyChecksumKey;
  // Read whole, however long: a key cut to a buffer would check every policy wrongly.
  DWORD type = 0;
  DWORD size = 0;
  // This call passes no buffer and only asks for the size, which may be out of date by the time
  // the value is read below.
  if (RegQueryValueExA(key.get(), kPolicyChecksumKeyValue, nullptr, &type, nullptr, &size) !=
      ERROR_SUCCESS)
    return kDefaultPolicyChecksumKey;
  for (int attempt = 0; attempt < kSettingReadAttempts; ++attempt) {
    // One zero byte more than the value, because a registry string may be stored without its
    // terminator. A value of 4 bytes gets a buffer of 5, of which the read may fill only 4.
    std::vector<char> value(size + 1, '\0');
    DWORD read = size;
    LONG result = RegQueryValueExA(key.get(), kPolicyChecksumKeyValue, nullptr, &type,
                                   reinterpret_cast<BYTE*>(value.data()), &read);
    if (result == ERROR_MORE_DATA) {
      size = read; // written again meanwhile: read at its new size
      continue;
    }
    // The type is checked after this read rather than after the size query, since the value may
    // have been replaced between the two.
    if (result != ERROR_SUCCESS || type != REG_SZ)
      return kDefaultPolicyChecksumKey;
    std::string text(value.data()); // up to the first NUL, as stored strings end
    return text.empty() ? std::string(kDefaultPolicyChecksumKey) : text;
  }
  Trace(1, "PolicyChecksumKey: '%s' kept changing while it was read; the built-in key is used",
        kPolicyChecksumKeyValue);
  return kDefaultPolicyChecksumKey;
}

// ---- Values in the policy file ----------------------------------------------------------

std::string CPolicyCriteria::ReadINIString(const char* section, const char* key,
                                           const char* defaultValue) const {
  std::string value = readRaw(section, key, defaultValue, FilePath);
  // Two marks with nothing between them are not empty at this point, so a text stored as empty
  // passes without a trace. Only a missing key with an empty default, or a truly blank value, is
  // reported.
  if (value.empty())
    Trace(1,
          "CPolicyCriteria::ReadINIString GetPrivateProfileString for '%s', '%s' from '%s' "
          "returned no result",
          section, key, FilePath.c_str());
  return withoutMarks(value);
}

// ---- Saving -----------------------------------------------------------------------------

int CPolicyCriteria::SaveCriteria() {
  // All checks come before the first write, and the real file is touched only by the replacement
  // at the end, so a return of 0 leaves the stored policy values unchanged. The object itself may
  // have changed by then: FilePath, PropVersion, the tag name and the schedule are adjusted on the
  // way.
  Trace(1, "CPolicyCriteria::SaveCriteria called for '%s'", m_Name.c_str());
  if (m_Name.empty()) {
    Trace(1, "SaveCriteria got policy with no name");
    return 0;
  }
  const std::string safe = GetSafeName();
  if (!IsUsableSafePolicyName(safe)) {
    Trace(1, "SaveCriteria: policy name '%s' gives no usable folder name", m_Name.c_str());
    return 0;
  }
  const std::string folder = PolicySharePath(Server) + safe;
  FilePath = folder + "\\" + safe + kPolicyFileExtension;

  // Another policy whose name has the same safe form owns the folder: never overwrite it.
  const std::string holder = withoutMarks(readRaw(kPolicySection, kNameKey, "", FilePath));
  // A missing file gives an empty holder, and the policy's own name means an ordinary overwrite.
  // "A B" is refused if the file belongs to "A-B", and so is a name that differs only in case,
  // since both lead to the same folder.
  if (!holder.empty() && holder != m_Name && platform::iequals(MakeSafePolicyName(holder), safe)) {
    Trace(1, "SaveCriteria: policy '%s' would overwrite policy '%s'", m_Name.c_str(),
          holder.c_str());
    return 0;
  }

  // Must happen before the length check, the write and the checksum, so that all three see the
  // same tag name.
  if (!Where.OnlyModified)
    Where.OnlyModifiedTagName.clear();
  PropVersion = kPolicyPropVersion;
  // A schedule of kind kScheduleNever is not stored. It is reset here, as the loader will reset
  // it, so that the checksum taken now matches the one taken after loading.
  const BOOL schedulePresent = m_Schedule.RegularWhat != kScheduleNever;
  if (!schedulePresent)
    resetSchedule(m_Schedule);
  else
    m_Schedule.Section = kPolicySection;

  // Values that would not read back whole are refused rather than saved cut.
  const std::string* strings[] = {&m_Name,
                                  &Where.WhatFolderRoot,
                                  &Where.ActionFolderName,
                                  &Where.OnlyModifiedTagName,
                                  &Where.MailBodyText,
                                  &Where.MailSubject,
                                  &Where.ActionPSTName};
  // Identifiers are stored as hex, two characters for each byte, hence the doubled sizes: 46 bytes
  // need 92 characters. The limit on criteria is the one the loader applies, so a longer list
  // would be written but never accepted.
  bool fits = entriesFit(Where.PolicyMailboxes) && entriesFit(Where.PolicyAdmins) &&
              entriesFit(FolderAdmins) && entriesFit(m_Schedule.Addresses) &&
              Where.WhatFolderRootID.GetSize() * 2 <= kMaxPolicyString &&
              Where.ActionFolderId.GetSize() * 2 <= kMaxPolicyString &&
              GetCriteriaCount() <= kMaxPolicyCriteria;
  // The 2 stands for the marks around each text. A text of exactly kMaxPolicyString characters is
  // therefore refused, because its closing mark would be cut off on reading.
  for (const std::string* s : strings)
    fits = fits && s->size() + 2 <= kMaxPolicyString;
  for (const auto& c : m_Criteria)
    fits = fits && c->Text.size() + 2 <= kMaxPolicyString;
  if (!fits) {
    Trace(1, "SaveCriteria: policy '%s' holds a value too long to be stored", m_Name.c_str());
    return 0;
  }
  for (const auto& c : m_Criteria) {
    if (!isKnownCriterionRow(c->Index)) {
      Trace(1, kTraceSaveUnknownRow, m_Name.c_str(), c->Index);
      return 0;
    }
  }

  // Placed after the checks on the policy's own values, so a refused policy leaves the folder
  // alone, and before the staged file is created inside that folder.
  if (!SecurePolicyDirFile(Server, safe, GetPermsRefDir(), 1)) {
    Trace(1, "SaveCriteria:SecurePolicyDirFile failed");
    return 0;
  }

  // The file is prepared aside (from the old one, so that keys beyond the present counts
  // stay as they were) and put in place in one step. The prepared file has one fixed name
  // per policy: profile writes keep a lock file beside every file they touch, and a fresh
  // name per save would leave one behind each time.
  StagedFile staged(FilePath + kStagingSuffix);
  if (!staged.prepare(FilePath)) {
    Trace(1, "SaveCriteria failed to prepare policy file '%s', error %d", FilePath.c_str(),
          static_cast<int>(GetLastError()));
    return 0;
  }

  // From here on every write goes to the staged copy. Readers of FilePath keep seeing the old
  // policy until the replacement below.
  IniWriter w(staged.path());
  const std::string p = kPolicySection;
  w.string(p, kNameKey, m_Name);
  w.integer(p, kEnabledKey, m_Enabled);
  w.integer(p, kOneOffEnabledKey, OneOffEnabled);
  w.integer(p, kPolicyCountKey, GetCriteriaCount());
  w.integer(p, kAttsMatchAllKey, AttsMatchAll);
  // Index, comparison and text of a criterion share its number. Numbers at or above the count
  // written just before may remain from the copied file and are not read.
  for (int i = 0; i < GetCriteriaCount(); ++i) {
    w.integer(p, format(kIndexKey, i), m_Criteria[i]->Index);
    w.integer(p, format(kComparisonKey, i), m_Criteria[i]->Comparison);
    w.string(p, format(kTextKey, i), m_Criteria[i]->Text);
  }
  w.integer(p, kWhatFoldersKey, Where.WhatFolders);
  w.integer(p, kWhatMBoxesKey, Where.WhatMBoxes);
  w.string(p, kWhatFolderRootKey, Where.WhatFolderRoot);
  w.plain(p, kWhatFolderRootIDKey, Where.WhatFolderRootID.ToHexString());
  w.integer(p, kWhatScopeKey, Where.WhatScope);
  w.integer(p, kWhatFolderDeleteKey, Where.WhatFolderDelete);
  w.integer(p, kActionKey, Where.Action);
  w.string(p, kActionFolderNameKey, Where.ActionFolderName);
  w.integer(p, kMatchIfAnyKey, MatchIfAnyCriteriaMatch);
  w.plain(p, kActionFolderIdKey, Where.ActionFolderId.ToHexString());
  w.integer(p, kCreateSubfoldersKey, Where.CreateSubfolders);
  w.integer(p, kOnlyModifiedKey, Where.OnlyModified);
  w.integer(p, kTagMessagesKey, Where.TagMessages);
  w.string(p, kTagNameKey, Where.OnlyModifiedTagName);
  w.integer(p, kTagNameFixedKey, Where.OnlyModifiedTagNameFixed);
  w.integer(p, kRemoveGhostsKey, Where.RemoveGhosts);
  w.integer(p, kRemoveOriginalsKey, Where.RemoveOriginals);
  w.integer(p, kCreateGhostsKey, Where.CreateGhosts);
  w.plain(p, kPolicyGuidKey, guidHex(m_PolicyGuid));
  w.entries(p, kMailboxCountKey, Where.PolicyMailboxes);
  w.integer(p, kFolderPermissionsKey, FolderPermissions);
  // Uses the same count key as the policy's mailboxes, so it must stay in its own section or the
  // two lists would overwrite each other.
  w.entries(kFolderAdminsSection, kMailboxCountKey, FolderAdmins);
  w.string(p, kMailBodyTextKey, Where.MailBodyText);
  w.string(p, kMailSubjectKey, Where.MailSubject);
  w.entries(kEmailSettingsSection, kAdminCountKey, Where.PolicyAdmins);
  w.integer(p, kPropVersionKey, PropVersion);
  w.string(p, kActionPSTNameKey, Where.ActionPSTName);
  w.integer(p, kActionLocationKey, Where.ActionLocation);
  w.integer(p, kCheckOfflineLinksKey, Where.CheckOfflineLinks);
  w.integer(p, kSchedulePresentKey, schedulePresent);
  // The schedule writes itself into the section set earlier in this method. It is skipped after a
  // failure, as the file will be discarded anyway.
  if (schedulePresent && w.ok() && !m_Schedule.Write(w.file().c_str()))
    w.fail(GetLastError());
  // Computed from the members, not from the file, so every adjustment to a summed field has to be
  // made above this point. A field that load would read back differently makes the policy fail its
  // checksum.
  w.integer(p, kChecksumKey, CalculateChecksum());
  // The one test for all the writes above. The staged file is removed on return and the old policy
  // stays in force.
  if (!w.ok()) {
    Trace(1, "SaveCriteria failed to write policy file '%s', error %d", FilePath.c_str(),
          static_cast<int>(w.error()));
    return 0;
  }
  if (!platform::win::replaceProfileFileWith(FilePath.c_str(), staged.path().c_str())) {
    Trace(1, "SaveCriteria failed to write policy file '%s', error %d", FilePath.c_str(),
          static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}

// ---- Loading ----------------------------------------------------------------------------

int CPolicyCriteria::LoadCriteria(const std::string& name, BOOL trace) {
  // Members are filled while the file is read, so after any result but kPolicyLoaded the object
  // may hold a mixture of old and new values. Server must be set beforehand: it gives the path and
  // is part of the checksum.
  if (trace)
    Trace(1, "CPolicyCriteria::LoadCriteria called for '%s'", name.c_str());
  // Cleared before the first early return, so that criteria from an earlier load are never taken
  // for this policy's.
  m_Criteria.clear();
  HasAttachmentCriteria = FALSE;
  const std::string safe = MakeSafePolicyName(name);
  FilePath = PolicySharePath(Server) + safe + "\\" + safe + kPolicyFileExtension;
  // Write access is asked for only to find out whether the policy can be written; nothing is
  // written through this handle. Sharing lets other programs keep the file open, and OPEN_EXISTING
  // avoids creating an empty policy by looking for it.
  HANDLE file = IsUsableSafePolicyName(safe)
                    ? CreateFileA(FilePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr)
                    : INVALID_HANDLE_VALUE;
  if (file == INVALID_HANDLE_VALUE) {
    // For an unusable name no open was tried, so the last error would belong to some earlier call.
    const DWORD error = IsUsableSafePolicyName(safe) ? GetLastError() : ERROR_INVALID_NAME;
    Trace(1, "LoadCriteria skipping policy '%s' as it can't be written, err %d", name.c_str(),
          static_cast<int>(error));
    return kPolicyNotWritable;
  }
  // Looked at through the handle that is already open, before any key is read. Values after the
  // cut may be missing, so the policy is reported like one with a wrong checksum.
  const bool cutShort = endsInsideLineEnd(file);
  CloseHandle(file);
  if (cutShort) {
    Trace(1, kTraceCutShort, name.c_str());
    return kPolicyBadChecksum;
  }

  // Gives damaged values the same result as a failed checksum, so callers need no separate case;
  // only the trace names the key.
  auto damaged = [&](const char* key) {
    Trace(1, "LoadCriteria skipping policy '%s' as its value of '%s' is damaged", name.c_str(), key);
    return kPolicyBadChecksum;
  };
  const char* p = kPolicySection;
  // The name in the file counts, not the argument, which only leads to the folder. Asking for
  // "A-B" opens the file of "A B" and sets m_Name to "A B", the name the checksum was made with.
  m_Name = ReadINIString(p, kNameKey, "");
  if (m_Name.empty()) {
    Trace(1, "LoadCriteria skipping policy '%s' as can't read name from file", name.c_str());
    return kPolicyBadChecksum;
  }
  m_Enabled = readInt(p, kEnabledKey, FALSE, FilePath);
  OneOffEnabled = readInt(p, kOneOffEnabledKey, FALSE, FilePath);
  const int count = readInt(p, kPolicyCountKey, 0, FilePath);
  AttsMatchAll = readInt(p, kAttsMatchAllKey, FALSE, FilePath);
  const std::string guid = ReadINIString(p, kPolicyGuidKey, "");
  // A file without a GUID leaves the one the object already has.
  if (!guid.empty()) {
    std::optional<GUID> parsed = guidFromHex(guid);
    if (!parsed)
      return damaged(kPolicyGuidKey);
    m_PolicyGuid = *parsed;
  }
  if (count > kMaxPolicyCriteria)
    return damaged(kPolicyCountKey);

  for (int i = 0; i < count; ++i) {
    auto criterion = std::make_unique<PolicyCriterion>();
    criterion->Index = readInt(p, format(kIndexKey, i).c_str(), 0, FilePath);
    // Must come before the table lookup that follows, since the number is used as an index into
    // it. A missing key reads as 0 and is therefore taken as row 0.
    if (!isKnownCriterionRow(criterion->Index)) {
      Trace(1, kTraceUnknownRow, name.c_str(), criterion->Index);
      return kPolicyUnknownCriterion;
    }
    if (PolicyPropertyTable[criterion->Index].level == kPolicyLevelAttachment)
      HasAttachmentCriteria = TRUE;
    criterion->Comparison = readInt(p, format(kComparisonKey, i).c_str(), 0, FilePath);
    criterion->Text = ReadINIString(p, format(kTextKey, i).c_str(), "");
    // Derived from the text and not stored, so it is rebuilt here and left out of the checksum.
    criterion->Values = SplitCriterionValues(criterion->Text);
    m_Criteria.push_back(std::move(criterion));
  }

  Where.WhatFolders = readInt(p, kWhatFoldersKey, 0, FilePath);
  Where.WhatFolderRoot = ReadINIString(p, kWhatFolderRootKey, "");
  Where.WhatFolderRootID = ExchangeEntryId(ReadINIString(p, kWhatFolderRootIDKey, ""));
  Where.WhatMBoxes = readInt(p, kWhatMBoxesKey, 0, FilePath);
  Where.WhatScope = readInt(p, kWhatScopeKey, 0, FilePath);
  Where.WhatFolderDelete = readInt(p, kWhatFolderDeleteKey, 0, FilePath);
  Where.Action = readInt(p, kActionKey, kPolicyActionList, FilePath);
  Where.ActionFolderName = ReadINIString(p, kActionFolderNameKey, kNoActionFolder);
  MatchIfAnyCriteriaMatch = readInt(p, kMatchIfAnyKey, FALSE, FilePath);
  Where.CreateSubfolders = readInt(p, kCreateSubfoldersKey, FALSE, FilePath);
  Where.OnlyModified = readInt(p, kOnlyModifiedKey, FALSE, FilePath);
  // Defaults to on, unlike the flags around it. The checksum counts this flag only when off, so a
  // missing key and a stored 1 give the same sum.
  Where.TagMessages = readInt(p, kTagMessagesKey, TRUE, FilePath);
  Where.OnlyModifiedTagName = ReadINIString(p, kTagNameKey, "");
  Where.OnlyModifiedTagNameFixed = readInt(p, kTagNameFixedKey, FALSE, FilePath);
  Where.RemoveGhosts = readInt(p, kRemoveGhostsKey, FALSE, FilePath);
  Where.RemoveOriginals = readInt(p, kRemoveOriginalsKey, FALSE, FilePath);
  Where.CreateGhosts = readInt(p, kCreateGhostsKey, FALSE, FilePath);
  Where.MailBodyText = ReadINIString(p, kMailBodyTextKey, kDefaultPolicyMailText);
  Where.MailSubject = ReadINIString(p, kMailSubjectKey, kDefaultPolicyMailText);
  Where.ActionPSTName = ReadINIString(p, kActionPSTNameKey, "");
  Where.ActionLocation = readInt(p, kActionLocationKey, kActionLocationFolder, FilePath);
  Where.ActionFolderId = ExchangeEntryId(ReadINIString(p, kActionFolderIdKey, ""));

  // Read into a temporary first, so a damaged count leaves the mailbox list the object had.
  std::optional<UserIdList> mailboxes = readEntries(p, kMailboxCountKey, FilePath);
  if (!mailboxes)
    return damaged(kMailboxCountKey);
  Where.PolicyMailboxes = std::move(*mailboxes);
  std::optional<UserIdList> admins = readEntries(kEmailSettingsSection, kAdminCountKey, FilePath);
  if (!admins)
    return damaged(kAdminCountKey);
  Where.PolicyAdmins = std::move(*admins);
  PropVersion = readInt(p, kPropVersionKey, 0, FilePath);
  // A file without this key is taken to hold a schedule, and the policy is refused if that can't
  // be read.
  const BOOL schedulePresent = readInt(p, kSchedulePresentKey, TRUE, FilePath);
  Where.CheckOfflineLinks = readInt(p, kCheckOfflineLinksKey, FALSE, FilePath);
  if (schedulePresent) {
    // Set before Read, and to the same section that SaveCriteria sets before Write, so that both
    // look in one place.
    m_Schedule.Section = kPolicySection;
    if (!m_Schedule.Read(FilePath.c_str()))
      return damaged("schedule");
  } else {
    resetSchedule(m_Schedule);
  }
  FolderPermissions = readInt(p, kFolderPermissionsKey, 0, FilePath);
  std::optional<UserIdList> folderAdmins =
      readEntries(kFolderAdminsSection, kMailboxCountKey, FilePath);
  if (!folderAdmins)
    return damaged(kFolderAdminsSection);
  FolderAdmins = std::move(*folderAdmins);

  // Finds the deepest level that any criterion needs. With no criteria it stays at mailboxes, a
  // folder criterion raises it to folders, and the first message or attachment criterion settles
  // it at messages and ends the search.
  CriteriaLevel = kCriteriaLevelMailboxes;
  for (const auto& c : m_Criteria) {
    const int level = PolicyPropertyTable[c->Index].level;
    if (level == kPolicyLevelMessage || level == kPolicyLevelAttachment) {
      CriteriaLevel = kCriteriaLevelMessages;
      break;
    }
    if (level == kPolicyLevelFolder)
      CriteriaLevel = kCriteriaLevelFolders;
  }

  // Both a missing key and a stored 0 arrive here as 0. As the computed sum is never 0, that can
  // only mean that no checksum was stored.
  const int checksum = readInt(p, kChecksumKey, 0, FilePath);
  if (checksum == 0) {
    Trace(1, "LoadCriteria:Policy '%s' has no checksum", name.c_str());
    return kPolicyNoChecksum;
  }
  // Comes last because the sum covers the lists, the schedule and the criteria, all of which must
  // be loaded by now.
  if (checksum != CalculateChecksum()) {
    Trace(1, "LoadCriteria:Policy '%s' has invalid checksum", name.c_str());
    return kPolicyBadChecksum;
  }
  return kPolicyLoaded;
}

// Index 0 reads the key Name0 of the list file. An index with no entry gives an empty name, for
// which LoadCriteria returns kPolicyNotWritable.
int CPolicyCriteria::LoadCriteriaByIndex(int index, BOOL trace) {
  const std::string list = PolicySharePath(Server) + kPolicyListFile;
  return LoadCriteria(readRaw(kPolicySection, format(kListNameKey, index).c_str(), "", list),
                      trace);
}

// ---- Checksum ---------------------------------------------------------------------------

int CPolicyCriteria::CalculateChecksum() const {
  // The order of the steps is part of the stored format. Starting from 1, adding 5 and then
  // folding by 1 gives 12, while folding first gives 7, so a step moved across a fold makes
  // existing policies fail.
  Checksum sum(PolicyChecksumKey());
  sum.add(sum.keyedSum(m_Name, kSeedName));
  sum.step(1);
  // Ties the policy to its server: a file copied to another one fails its checksum. Lower case
  // makes "SRV1" and "srv1" count as the same server.
  sum.add(sum.keyedSum(platform::toLowerAscii(Server), kSeedServer));
  sum.step(2);
  sum.fold(MatchIfAnyCriteriaMatch);
  sum.step(3);
  sum.addTimes(m_Schedule.RegularWhenHour, kMultiplierScheduleHour);
  sum.step(4);
  // Each address is summed from its own first character and then added, so the order of the
  // addresses doesn't change the result, while a missing or extra one normally does.
  for (const auto& a : m_Schedule.Addresses)
    sum.add(sum.keyedSum(a->Address, kSeedScheduleAddress));
  sum.step(5);
  sum.addTimes(Where.WhatMBoxes, kMultiplierMailboxScope);
  sum.step(6);
  sum.addTimes(Where.WhatFolders, kMultiplierFolderScope);
  sum.step(7);
  sum.add(sum.keyedSum(Where.WhatFolderRoot, kSeedFolderRoot));
  sum.step(8);
  // Enabling a policy shifts everything collected so far by one bit. Code that changes the Enabled
  // key in the file must therefore store a new checksum as well.
  sum.fold(m_Enabled);
  sum.step(9);
  sum.addTimes(Where.WhatScope, kMultiplierScopeWord);
  sum.step(11);
  sum.addTimes(Where.WhatFolderDelete, kMultiplierDeletedItems);
  sum.step(12);
  sum.fold(OneOffEnabled);
  sum.step(13);
  sum.addTimes(Where.Action, kMultiplierAction);
  sum.step(14);
  sum.add(sum.keyedSum(Where.ActionFolderName, kSeedActionFolder));
  sum.step(15);
  sum.fold(AttsMatchAll);
  sum.step(16);
  sum.addIf(Where.CreateSubfolders, kConstantCreateSubfolders);
  sum.step(21);
  sum.addIf(Where.OnlyModified, kConstantOnlyModified);
  sum.step(22);
  // Adds its constant when the flag is off, the opposite of its neighbours, in keeping with the
  // default of on.
  sum.addIf(!Where.TagMessages, kConstantTagMessagesOff);
  sum.step(23);
  sum.addIf(Where.OnlyModifiedTagNameFixed, kConstantTagNameFixed);
  sum.step(24);
  if (!Where.OnlyModifiedTagName.empty())
    sum.add(sum.keyedSum(Where.OnlyModifiedTagName, kSeedTagName));
  sum.step(25);
  sum.addIf(Where.CreateGhosts, kConstantCreateGhosts);
  sum.step(26);
  sum.addIf(Where.RemoveGhosts, kConstantRemoveGhosts);
  sum.step(27);
  sum.addIf(Where.RemoveOriginals, kConstantRemoveOriginals);
  sum.step(28);
  // Only the address of a mailbox counts here, not the rest of its entry.
  for (const auto& m : Where.PolicyMailboxes)
    sum.add(sum.keyedSum(m->Address, kSeedMailboxAddress));
  sum.step(31);
  sum.addTimes(m_Schedule.RegularWhenEveryHours, kMultiplierEveryHours);
  sum.step(32);
  // Row 3 adds 156, then the text is added and the whole sum is folded by the comparison. That
  // fold makes the order of the criteria matter, unlike the order of addresses and mailboxes.
  for (const auto& c : m_Criteria) {
    sum.addTimes(c->Index, kMultiplierCriterionIndex);
    sum.step(41);
    sum.add(sum.keyedSum(c->Text, kSeedCriterionText));
    sum.step(42);
    sum.fold(c->Comparison);
    sum.step(43);
  }
  // Counted even when no schedule is stored, which is one reason why saving and loading both reset
  // an absent schedule.
  sum.fold(m_Schedule.RegularWhat);
  sum.step(51);
  const int result = sum.result();
  Trace(5, "At step %d checksum=%d", 99, result);
  return result;
}

// ---- Export and import ------------------------------------------------------------------

int CPolicyCriteria::ExportPolicy(const std::string& file, int n) const {
  // Writes straight into the target file, so several policies can share it under different
  // numbers, and a failed export may leave part of its section there. The enabled state, the
  // schedule and the checksum are not exported.
  IniWriter w(file);
  const std::string p = exportSection(kPolicySection, n);
  // For the folder choices 0 and 2 the root folder is written as empty, even if the object still
  // holds one from an earlier choice.
  const bool withRoot = Where.WhatFolders != 0 && Where.WhatFolders != 2;
  // Written without marks, unlike in the policy file. ImportPolicy doesn't read it back but takes
  // the name its caller passes.
  w.plain(p, kNameKey, m_Name);
  w.integer(p, kPolicyCountKey, GetCriteriaCount());
  w.integer(p, kAttsMatchAllKey, AttsMatchAll);
  for (int i = 0; i < GetCriteriaCount(); ++i) {
    w.integer(p, format(kIndexKey, i), m_Criteria[i]->Index);
    w.integer(p, format(kComparisonKey, i), m_Criteria[i]->Comparison);
    w.string(p, format(kTextKey, i), m_Criteria[i]->Text);
  }
  w.plain(p, kPolicyGuidKey, guidHex(m_PolicyGuid));
  // The current version constant rather than the member, which may hold an older number from a
  // loaded file.
  w.integer(p, kPropVersionKey, kPolicyPropVersion);
  w.integer(p, kWhatScopeKey, Where.WhatScope);
  w.integer(p, kWhatFoldersKey, Where.WhatFolders);
  w.integer(p, kWhatMBoxesKey, Where.WhatMBoxes);
  w.integer(p, kActionKey, Where.Action);
  w.integer(p, kMatchIfAnyKey, MatchIfAnyCriteriaMatch);
  // Strings go between marks here too (import strips marks that start a value), so that
  // quotes and outer blanks survive the journey.
  w.string(p, kWhatFolderRootKey, withRoot ? Where.WhatFolderRoot : "");
  w.plain(p, kWhatFolderRootIDKey, withRoot ? Where.WhatFolderRootID.ToHexString() : "");
  w.string(p, kActionFolderNameKey, Where.ActionFolderName);
  w.plain(p, kActionFolderIdKey, Where.ActionFolderId.ToHexString());
  w.entries(p, kMailboxCountKey, Where.PolicyMailboxes);
  w.string(p, kMailSubjectKey, Where.MailSubject);
  w.string(p, kMailBodyTextKey, Where.MailBodyText);
  // The administrators get a numbered section of their own, so those of several exported policies
  // don't mix.
  w.entries(exportSection(kEmailSettingsSection, n), kAdminCountKey, Where.PolicyAdmins);
  w.string(p, kActionPSTNameKey, Where.ActionPSTName);
  w.integer(p, kActionLocationKey, Where.ActionLocation);
  w.integer(p, kCheckOfflineLinksKey, Where.CheckOfflineLinks);
  if (!w.ok())
    Trace(1, "ExportPolicy failed to write policy '%s' to '%s', error %d", m_Name.c_str(),
          file.c_str(), static_cast<int>(w.error()));
  return w.ok() ? 1 : 0;
}

// Fills the object only and writes no policy file, so the caller has to save it for the import to
// last. The schedule is left as the object had it.
int CPolicyCriteria::ImportPolicy(const std::string& file, const std::string& name, int n) {
  const std::string section = exportSection(kPolicySection, n);
  const char* p = section.c_str();
  auto text = [&](const char* key, const char* defaultValue) {
    return withoutLeadingMarks(readRaw(p, key, defaultValue, file));
  };
  m_Name = name;
  const int count = readInt(p, kPolicyCountKey, 0, file);
  AttsMatchAll = readInt(p, kAttsMatchAllKey, FALSE, file);
  const std::string guid = text(kPolicyGuidKey, "");
  // An unreadable GUID is passed over and the object keeps its own, where LoadCriteria would
  // refuse the policy.
  if (!guid.empty()) {
    if (std::optional<GUID> parsed = guidFromHex(guid))
      m_PolicyGuid = *parsed;
  }
  // Emptied before the count is checked, so a refused count leaves no criteria from before.
  m_Criteria.clear();
  if (count > kMaxPolicyCriteria) {
    Trace(1, "ImportPolicy refused policy '%s': damaged '%s'", name.c_str(), kPolicyCountKey);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    auto criterion = std::make_unique<PolicyCriterion>();
    criterion->Index = readInt(p, format(kIndexKey, i).c_str(), 0, file);
    if (!isKnownCriterionRow(criterion->Index)) {
      Trace(1, kTraceImportUnknownRow, name.c_str(), criterion->Index);
      // Drops the rows accepted so far, so that a refused policy is not left with only part of its
      // conditions.
      m_Criteria.clear();
      return 0;
    }
    criterion->Comparison = readInt(p, format(kComparisonKey, i).c_str(), 0, file);
    criterion->Text = text(format(kTextKey, i).c_str(), "");
    m_Criteria.push_back(std::move(criterion));
  }

  PropVersion = readInt(p, kPropVersionKey, 0, file);
  Where.WhatScope = readInt(p, kWhatScopeKey, 0, file);
  Where.WhatMBoxes = readInt(p, kWhatMBoxesKey, 0, file);
  Where.WhatFolders = readInt(p, kWhatFoldersKey, 0, file);
  Where.Action = readInt(p, kActionKey, kPolicyActionList, file);
  MatchIfAnyCriteriaMatch = readInt(p, kMatchIfAnyKey, FALSE, file);
  // These two hold if the import stops at the mailbox counts below. Otherwise both are read from
  // the file near the end.
  Where.ActionFolderName = kNoActionFolder;
  Where.ActionFolderId = ExchangeEntryId();
  Where.CreateSubfolders = readInt(p, kCreateSubfoldersKey, FALSE, file);
  Where.OnlyModified = readInt(p, kOnlyModifiedKey, FALSE, file);
  Where.TagMessages = readInt(p, kTagMessagesKey, TRUE, file);
  Where.OnlyModifiedTagName = text(kTagNameKey, "");
  Where.OnlyModifiedTagNameFixed = readInt(p, kTagNameFixedKey, FALSE, file);
  Where.MailBodyText = text(kMailBodyTextKey, kDefaultPolicyMailText);
  Where.MailSubject = text(kMailSubjectKey, kDefaultPolicyMailText);
  std::optional<UserIdList> admins =
      readEntries(exportSection(kEmailSettingsSection, n), kAdminCountKey, file);
  Where.WhatFolderRoot = text(kWhatFolderRootKey, "");
  Where.WhatFolderRootID = ExchangeEntryId(text(kWhatFolderRootIDKey, ""));
  std::optional<UserIdList> mailboxes = readEntries(section, kMailboxCountKey, file);
  // Both lists are checked before either is taken over, so one damaged count leaves both lists of
  // the object unchanged.
  if (!admins || !mailboxes) {
    Trace(1, "ImportPolicy refused policy '%s': damaged mailbox count", name.c_str());
    return 0;
  }
  Where.PolicyAdmins = std::move(*admins);
  Where.PolicyMailboxes = std::move(*mailboxes);
  Where.ActionFolderName = text(kActionFolderNameKey, kNoActionFolder);
  Where.ActionFolderId = ExchangeEntryId(text(kActionFolderIdKey, ""));

  // An imported policy starts switched off, whatever state it had where it was exported.
  m_Enabled = FALSE;
  Where.ActionPSTName = text(kActionPSTNameKey, "");
  Where.ActionLocation = readInt(p, kActionLocationKey, kActionLocationFolder, file);
  Where.CheckOfflineLinks = readInt(p, kCheckOfflineLinksKey, FALSE, file);
  return 1;
}
