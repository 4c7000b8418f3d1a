// admin/ProfileStringList.cpp - a string list in one section of the application profile

#include "admin/ProfileStringList.h"

#include "platform/win/app.h"

#include <cstdio>

namespace {

constexpr unsigned kLastNumberCleared = 500;

std::string valueName(const char* prefix, unsigned number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", number);
  return std::string(prefix) + digits;
}

} // namespace

void ProfileStringList::Read(const char* prefix, SStringArray& array) const {
  // Cleared before the application is looked up, so without one the caller gets an empty list, not
  // its old contents.
  array.clear();
  CWinApp* app = AfxGetApp();
  if (!app)
    return;
  for (unsigned n = 1;; ++n) {
    std::string value = app->GetProfileStringA(section_.c_str(), valueName(prefix, n).c_str(), "");
    if (value.empty())
      return;
    array.push_back(value);
  }
}

// Elements should not be empty, because Read stops there: "a", "", "c" comes back as just "a".
bool ProfileStringList::Write(const char* prefix, const SStringArray& array) const {
  CWinApp* app = AfxGetApp();
  if (!app)
    return false;
  unsigned n = 1;
  for (const SString& element : array) {
    if (!app->WriteProfileString(section_.c_str(), valueName(prefix, n).c_str(), element.c_str()))
      return false;
    ++n;
  }
  // What a longer list left behind.
  for (; n <= kLastNumberCleared; ++n) {
    // After five old values and two new ones, numbers 3, 4 and 5 are removed and the empty 6 ends
    // the loop.
    std::string name = valueName(prefix, n);
    if (app->GetProfileStringA(section_.c_str(), name.c_str(), "").empty())
      break;
    // A null value deletes the entry.
    app->WriteProfileString(section_.c_str(), name.c_str(), nullptr);
  }
  return true;
}
