// admin/PolicyActionsDlg.cpp - what a policy does with its matches

#include "admin/PolicyActionsDlg.h"

const char* PstNameProblem(const std::string& name) {
  if (name.empty())
    return kPstNameMissing;
  if (name.find_first_of("\\/:*?\"<>|") != std::string::npos || name.find("..") != std::string::npos)
    return kPstNameInvalid;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F)
      return kPstNameInvalid;
  }
  if (name.size() > kMaxPstName)
    return kPstNameTooLong;
  return nullptr;
}
