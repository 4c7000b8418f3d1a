// platform/win/profile_impl.h - INI text rules and the file store beneath them
//
// profile.cpp applies the rules listed in profile.h to a file's text with the
// functions here; profile_file.cpp reads files and replaces them under a lock.
// Included only from this folder, its tests and the profile fuzz target.
#pragma once

#include "platform/base/types.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// --- Text rules (no I/O) ---

// The value of `key` in the first `section`, trimmed, quotes kept; none when missing.
std::optional<std::string> findProfileValue(std::string_view text, std::string_view section,
                                            std::string_view key);
// One pair of matching surrounding quotes removed (rule 4).
std::string_view stripProfileQuotes(std::string_view value);
// Rule 8's number.
INT parseProfileInt(std::string_view value);
std::vector<std::string> profileSectionNames(std::string_view text);
// Key names of the first `section` in file order (empty when missing).
std::vector<std::string> profileKeyNames(std::string_view text, std::string_view section);
// "key=value" lines of the first `section` (rule 4's form); none when missing.
std::optional<std::vector<std::string>> profileSectionLines(std::string_view text,
                                                            std::string_view section);

// The text with `key` set to `value` in `section`, or the key deleted when `value` is
// none (rules 9, 10).
std::string withProfileValue(std::string_view text, std::string_view section, std::string_view key,
                             std::optional<std::string_view> value);
// The text without any section called `section`.
std::string withoutProfileSection(std::string_view text, std::string_view section);
// The text with the first `section`'s lines replaced by `lines` (rule 10).
std::string withProfileSection(std::string_view text, std::string_view section,
                               const std::vector<std::string>& lines);

// Copies `value` into a caller's buffer (rule 6); returns the count copied.
DWORD copyProfileString(std::string_view value, LPSTR buffer, DWORD size);
// Copies a double-NUL list (rule 7); returns the count as Windows does.
DWORD copyProfileList(const std::vector<std::string>& items, LPSTR buffer, DWORD size);

// --- File store ---

inline constexpr size_t kMaxProfileFileSize = 64u << 20;
inline constexpr const char* kProfileLockSuffix = ".lock";

// Reads the whole file into *text. ERROR_FILE_NOT_FOUND when it does not exist;
// other failures are reported.
DWORD readProfileFile(const std::string& path, std::string* text);

// Under the file's lock: reads it (empty when missing), lets `edit` change the text,
// and when the text changed, replaces the file with it atomically. Returns the Win32
// code of the first failure. Blocks while another thread or process holds the lock.
DWORD replaceProfileFile(const std::string& path, const std::function<void(std::string&)>& edit);

// --- Text in memory ---

// While alive, the private-profile calls of this thread read and write `text` in place
// of the file `fileName` names (given by that name, which then needs no resolving, or by
// any name that resolves to the same path); the file itself is left alone. Lets readers that know their profile only by a file name (policies, the
// central settings) be driven from memory, as the fuzz targets drive them. Bindings
// nest; the innermost for a file wins.
class ProfileTextBinding {
public:
  ProfileTextBinding(const std::string& fileName, std::string text);
  ProfileTextBinding(const ProfileTextBinding&) = delete;
  ProfileTextBinding& operator=(const ProfileTextBinding&) = delete;
  ~ProfileTextBinding();

  const std::string& text() const { return text_; }
  // The text the innermost binding of this thread that names the file `fileName` names
  // holds; null when there is none. The name is resolved only when a binding was given
  // another name.
  static std::string* find(std::string_view fileName);

private:
  std::string name_;
  std::string path_;
  std::string text_;
  ProfileTextBinding* outer_;
};

} // namespace platform::win
