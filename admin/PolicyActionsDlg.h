// admin/PolicyActionsDlg.h - what a policy does with its matches: the PST file name check
//
// The PST name is joined to the service machine's retrieval share by whoever carries out
// the action, so it must be a plain file name: no separators, no "..", no drive colon,
// none of the characters * ? " < > | and no control characters; at most 50 characters.
#pragma once

#include <string>

inline constexpr const char* kPstNameMissing = "You must specify a name for the PST file";
inline constexpr const char* kPstNameInvalid = "The PST file name contains some invalid characters";
inline constexpr const char* kPstNameTooLong = "The PST file name is too long";
inline constexpr std::size_t kMaxPstName = 50;

// The message that refuses `name`, or null when it is acceptable.
const char* PstNameProblem(const std::string& name);
