// platform/win/tests/sid_text.h - SIDs from and to their text form, for the tests
#pragma once

#include "platform/win/account.h"

#include "platform/base/last_error.h"
#include "platform/base/local_memory.h"

#include <string>
#include <vector>

namespace platform::win::test {

// The binary SID a text names; empty when the text is refused (the last error says why).
inline std::vector<BYTE> sidBytes(const std::string& text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA(text.c_str(), &sid))
    return {};
  std::vector<BYTE> bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  LocalFree(sid);
  return bytes;
}

// The text of a SID, or "(error N)".
inline std::string sidText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text))
    return "(error " + std::to_string(GetLastError()) + ")";
  std::string result = text;
  LocalFree(text);
  return result;
}

} // namespace platform::win::test
