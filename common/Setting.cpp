// common/Setting.cpp - self-saving integer and string settings

#include "common/Setting.h"

#include "common/ProfileSettings.h"

// Each setting object loads its value once in the constructor, keeps changes in memory, and saves
// in the destructor if a change was made.
IntSetting::IntSetting(std::string_view section, std::string_view key, int defaultValue)
    : section_(section), key_(key), value_(ProfileGetInt(section, key, defaultValue)) {}

IntSetting::~IntSetting() {
  if (changed_)
    ProfileWriteInt(section_, key_, value_);
}

void IntSetting::Set(int value) {
  // Only the current value is compared: going from 1 to 2 and back to 1 still leaves `changed_`
  // set, so 1 is written.
  if (value == value_)
    return;
  value_ = value;
  changed_ = true;
}

StringSetting::StringSetting(std::string_view section, std::string_view key,
                             std::string_view defaultValue)
    : section_(section), key_(key), value_(ProfileGetString(section, key, defaultValue)) {}

StringSetting::~StringSetting() {
  if (changed_)
    ProfileWriteString(section_, key_, value_);
}

void StringSetting::Set(std::string_view value) {
  if (value == value_)
    return;
  value_.assign(value);
  changed_ = true;
}
