// admin/ProfileStringList.h - a list of strings kept in one section of the application profile
//
// Values are named by a prefix and a running number from 1 ("Name1", "Name2", ...).
// Reading stops at the first empty or missing value; writing replaces the list and
// removes what a longer list before it had left behind (up to value number 500).
// Failures: Write returns false at the first value it cannot write (the values before it
// are written).
#pragma once

#include "common/SStringArray.h"

#include <string>

class ProfileStringList {
public:
  explicit ProfileStringList(std::string section) : section_(std::move(section)) {}

  void Read(const char* prefix, SStringArray& array) const;
  bool Write(const char* prefix, const SStringArray& array) const;

private:
  std::string section_;
};
