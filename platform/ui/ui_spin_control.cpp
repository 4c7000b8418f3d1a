// platform/ui/ui_spin_control.cpp - the up-down control: range, position, buddy and arrows
//
// The control's state lives with the window (GWLP_USERDATA) from WM_CREATE to
// WM_NCDESTROY. Its arrows are plain push buttons inside it, so a click reaches the
// control as WM_COMMAND from its own children.

#include "platform/ui/ui_spin_control.h"

#include "platform/ui/ui_window.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace platform::ui {

namespace {

// Runs the up-down control: each window owns an UpDownState, reached through its user data, and
// the class procedure turns messages into reads and changes of it. WM_CREATE makes the state, may
// pick a buddy and adds the two arrow buttons. Their clicks go to step, which computes the next
// position and has showPosition write it to the buddy; UDM_GETPOS32 goes the other way and takes
// the typed number into the state. Before WM_CREATE and after WM_NCDESTROY there is no state, so
// messages get default handling.
struct UpDownState {
  HWND buddy = nullptr;
  int minimum = 0;
  int maximum = 100;
  int position = 0;
};

UpDownState *stateOf(HWND hwnd) {
  return reinterpret_cast<UpDownState *>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
}

DWORD styleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_STYLE)); }

bool inRange(const UpDownState &s, int value) {
  return value >= std::min(s.minimum, s.maximum) && value <= std::max(s.minimum, s.maximum);
}

int intoRange(const UpDownState &s, int value) {
  // std::clamp needs its low bound not above the high one, so the ends are sorted first: minimum
  // 100 and maximum 0 clamp to 0 through 100.
  return std::clamp(value, std::min(s.minimum, s.maximum), std::max(s.minimum, s.maximum));
}

// The buddy's text as a whole number (blanks around it allowed).
bool buddyNumber(HWND buddy, int &value) {
  std::string text = windowText(buddy);
  size_t begin = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t");
  if (begin == std::string::npos)
    return false;
  const char *first = text.data() + begin;
  const char *last = text.data() + end + 1;
  // from_chars stops at the first character it cannot use, so the whole span must be consumed: "
  // 42 " gives 42, while "42a" stops at the a and fails. A number too large for int fails too.
  auto [at, error] = std::from_chars(first, last, value, 10);
  return error == std::errc() && at == last;
}

void showPosition(HWND hwnd, const UpDownState &s) {
  if (s.buddy && (styleOf(hwnd) & UDS_SETBUDDYINT))
    SetWindowTextA(s.buddy, std::to_string(s.position).c_str());
}

// Walks the parent's children in order and keeps the last one seen before this window; null when
// the control comes first.
HWND siblingBefore(HWND hwnd) {
  HWND parent = GetParent(hwnd);
  HWND before = nullptr;
  for (HWND child = FindWindowExA(parent, nullptr, nullptr, nullptr); child && child != hwnd;
       child = FindWindowExA(parent, child, nullptr, nullptr))
    before = child;
  return before;
}

void step(HWND hwnd, UpDownState &s, bool up) {
  int from = s.position;
  int typed = 0;
  if (s.buddy && (styleOf(hwnd) & UDS_SETBUDDYINT) && buddyNumber(s.buddy, typed))
    from = intoRange(s, typed);
  // With 0 to 100, up gives +1. With minimum 100 and maximum 0 the inner test is false, so up
  // gives -1 and down +1.
  int direction = (s.maximum >= s.minimum) == up ? 1 : -1;
  // Widened so that a step past the largest int cannot overflow before the end checks. In 0 to
  // 100, up from 100 gives 101, which becomes 0 with UDS_WRAP and 100 without it.
  long long next = static_cast<long long>(from) + direction;
  int low = std::min(s.minimum, s.maximum), high = std::max(s.minimum, s.maximum);
  if (next > high)
    next = (styleOf(hwnd) & UDS_WRAP) ? low : high;
  else if (next < low)
    next = (styleOf(hwnd) & UDS_WRAP) ? high : low;
  s.position = static_cast<int>(next);
  showPosition(hwnd, s);
}

void makeArrows(HWND hwnd, int width, int height) {
  int half = std::max(1, height / 2);
  CreateWindowExA(0, "Button", "\xE2\x96\xB4", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 0, width,
                  half, hwnd, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kUpDownUpArrowId)),
                  nullptr, nullptr);
  CreateWindowExA(0, "Button", "\xE2\x96\xBE", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, half,
                  width, height - half, hwnd,
                  reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kUpDownDownArrowId)), nullptr,
                  nullptr);
}

} // namespace

LRESULT upDownClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto *create = reinterpret_cast<const CREATESTRUCTA *>(lParam);
    auto *state = new UpDownState; // freed at WM_NCDESTROY
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    if (static_cast<DWORD>(create->style) & UDS_AUTOBUDDY)
      state->buddy = siblingBefore(hwnd);
    makeArrows(hwnd, create->cx, create->cy);
    return 0;
  }
  UpDownState *state = stateOf(hwnd);
  if (!state)
    return DefWindowProcA(hwnd, message, wParam, lParam);
  switch (message) {
  case WM_NCDESTROY:
    // Cleared before the delete, so that a later message finds no state instead of a freed one.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    delete state;
    return 0;
  case WM_COMMAND:
    if (HIWORD(wParam) == BN_CLICKED &&
        (LOWORD(wParam) == kUpDownUpArrowId || LOWORD(wParam) == kUpDownDownArrowId))
      step(hwnd, *state, LOWORD(wParam) == kUpDownUpArrowId);
    return 0;
  case UDM_SETBUDDY: {
    HWND before = state->buddy;
    state->buddy = reinterpret_cast<HWND>(wParam);
    return reinterpret_cast<LRESULT>(before);
  }
  case UDM_GETBUDDY: return reinterpret_cast<LRESULT>(state->buddy);
  case UDM_SETRANGE32:
    state->minimum = static_cast<int>(wParam);
    state->maximum = static_cast<int>(lParam);
    return 0;
  case UDM_GETRANGE32:
    if (auto *low = reinterpret_cast<int *>(wParam))
      *low = state->minimum;
    if (auto *high = reinterpret_cast<int *>(lParam))
      *high = state->maximum;
    return 0;
  case UDM_SETPOS32: {
    int before = state->position;
    state->position = intoRange(*state, static_cast<int>(lParam));
    showPosition(hwnd, *state);
    return before;
  }
  case UDM_GETPOS32: {
    bool error = false;
    if (state->buddy && (styleOf(hwnd) & UDS_SETBUDDYINT)) {
      int typed = 0;
      // Unlike step, this does not bring the typed number into the range: with 0 to 100, "250"
      // reports an error and keeps the last position, while an arrow would start from 100.
      if (buddyNumber(state->buddy, typed) && inRange(*state, typed))
        state->position = typed;
      else
        error = true;
    }
    if (auto *failed = reinterpret_cast<BOOL *>(lParam))
      *failed = error ? TRUE : FALSE;
    return state->position;
  }
  default: return DefWindowProcA(hwnd, message, wParam, lParam);
  }
}

} // namespace platform::ui
