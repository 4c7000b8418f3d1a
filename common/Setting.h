// common/Setting.h - setting objects that read when made and write back when changed
//
// An IntSetting or StringSetting reads its value through the profile functions when
// constructed, and writes it back when destroyed only if Set changed it (strings are
// compared with case). Two objects for one value do not see each other's changes
// until the first is destroyed.
// Failures: a failed read leaves the default; a failed write is not reported.
#pragma once

#include <string>
#include <string_view>

class IntSetting {
public:
  IntSetting(std::string_view section, std::string_view key, int defaultValue);
  IntSetting(const IntSetting&) = delete;
  IntSetting& operator=(const IntSetting&) = delete;
  ~IntSetting();

  int Get() const { return value_; }
  void Set(int value);

private:
  std::string section_;
  std::string key_;
  int value_;
  bool changed_ = false;
};

class StringSetting {
public:
  StringSetting(std::string_view section, std::string_view key, std::string_view defaultValue);
  StringSetting(const StringSetting&) = delete;
  StringSetting& operator=(const StringSetting&) = delete;
  ~StringSetting();

  const std::string& Get() const { return value_; }
  void Set(std::string_view value);

private:
  std::string section_;
  std::string key_;
  std::string value_;
  bool changed_ = false;
};
