// admin/PageInputs.cpp - number edits, the following end hour and range checks

#include "admin/PageInputs.h"

#include "admin/VoskAdminApp.h"

#include "platform/ui/ui_spin_control.h"
#include "platform/ui/ui_window.h"

#include <charconv>
#include <string>
#include <string_view>

// Parses number edits and keeps an end hour from falling below its start hour. Parsing must reach
// the end of the text, so "12a" is refused although *value is then already 12, while blank text
// leaves *value untouched.
bool EditNumber(HWND page, int id, int* value) {
  char text[32] = {};
  GetDlgItemTextA(page, id, text, sizeof text);
  std::string_view s(text);
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  auto [at, error] = std::from_chars(s.data(), s.data() + s.size(), *value);
  return !s.empty() && error == std::errc() && at == s.data() + s.size();
}

void FollowStartHour(HWND page, int startId, int endId, int endSpinId) {
  int start = 0, end = 0;
  if (!page || !EditNumber(page, startId, &start) || start < 0 || start > 23)
    return;
  // The spin range moves even when the end edit holds no number. With start 20 and end 18, the
  // range becomes 20..23 and the end becomes 20.
  SendMessageA(GetDlgItem(page, endSpinId), UDM_SETRANGE32, static_cast<WPARAM>(start), 23);
  if (EditNumber(page, endId, &end) && end < start)
    SetDlgItemTextA(page, endId, std::to_string(start).c_str());
}

bool CheckRanges(std::initializer_list<RangeCheck> checks) {
  for (const RangeCheck& check : checks) {
    if (check.value >= check.low && check.value <= check.high)
      continue;
    if (VoskAdminApp* app = AdminApp())
      app->ShowMessage(0, TRUE, "%s", check.message);
    return false;
  }
  return true;
}
