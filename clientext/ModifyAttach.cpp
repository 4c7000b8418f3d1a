// clientext/ModifyAttach.cpp - the Insert File watcher: snoop window, search and hooks

#include "clientext/ModifyAttach.h"

#include "clientext/AttachmentInfo.h"
#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtStrings.h"
#include "clientext/ClientExtUiStrings.h"
#include "clientext/ClientSettings.h"
#include "clientext/CompModeDlg.h"
#include "clientext/ExtEntry.h"

#include "common/ExecutionTrace.h"
#include "common/ProfileSettings.h"
#include "common/SmartMode.h"

#include "platform/base/last_error.h"
#include "platform/base/string_util.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_window.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Watches for the client's Insert File dialog and offers the compression choices with it.
// LoadAttachmentHandler creates one snoop window for the process, whose timer calls
// PollAttachDialog; that searches by title and class, then either opens CompModeDlg or puts
// AttachWndProc in front of the dialog's own procedure and adds buttons. All of it shares one
// SnooperState: the hooked handle stops further searches until the dialog goes, and the usage
// count keeps the snoop window until the last opener calls CloseAttachmentHandler.
constexpr char kKeyInsertFileTime[] = "InsertFileTime";
constexpr char kMsoClass[] = "bosa_sdm_Mso96";
constexpr const char *kWordClasses[] = {"bosa_sdm_Microsoft Word 10.0",
                                        "bosa_sdm_Microsoft Office Word 11.0"};
constexpr int kMinimumWidth = 400;
constexpr int kParentTitleChars = 400;
constexpr int kGroupBoxId = 200;

// The process's watch. Guarded by `mutex`, which is let go before any window call.
struct SnooperState {
  std::mutex mutex;
  HWND snoopWindow = nullptr;
  int usage = 0;
  std::vector<CmdExtension *> openers; // the objects that opened it, first is the owner
  DWORD clientThread = 0;
  // Also cleared by CompModeDlg through its reference; both run on the UI thread alone.
  HWND hooked = nullptr;
  WNDPROC dialogProc = nullptr;
  UINT objectSelMessage = 0;
  bool noSnooperNeeded = false;
  std::vector<std::string> titles;
  std::vector<std::string> wordEndings;
};

SnooperState &state() {
  static SnooperState snooper;
  return snooper;
}

// Reads values 0, 1, 2 and on until the first empty one, so a gap ends the list: with 0, 1 and 3
// set, only 0 and 1 are returned.
std::vector<std::string> numberedValues(std::string (*read)(int)) {
  std::vector<std::string> values;
  for (int n = 0;; ++n) {
    std::string value = read(n);
    if (value.empty())
      return values;
    values.push_back(value);
  }
}

// An empty ending matches every text, which is why LoadAttachmentHandler keeps empty strings out
// of the list.
bool endsWithIgnoringCase(const std::string &text, const std::string &ending) {
  return text.size() >= ending.size() &&
         platform::iequals(std::string_view(text).substr(text.size() - ending.size()), ending);
}

// A Word window counts when its parent's title ends with a compose-window title.
bool parentIsWordCompose(HWND window, const std::vector<std::string> &endings) {
  char title[kParentTitleChars + 1] = {};
  GetWindowTextA(GetParent(window), title, sizeof title);
  std::string text(title);
  return std::any_of(endings.begin(), endings.end(),
                     [&](const std::string &ending) { return endsWithIgnoringCase(text, ending); });
}

HWND inClientThread(HWND found, DWORD clientThread) {
  if (!found)
    return nullptr;
  // Another program may show a window with the same title, so only one of the client's own thread
  // counts. A clientThread of 0 matches no live window.
  DWORD thread = GetWindowThreadProcessId(found, nullptr);
  Trace(3, "Found a window - this is thread ID 0x%x", static_cast<unsigned>(thread));
  if (thread != clientThread)
    return nullptr;
  Trace(3, "PollAttachDialog:Found match based on thread ID 0x%x", static_cast<unsigned>(thread));
  return found;
}

HWND findClientDialog(const std::string &title, DWORD clientThread) {
  for (const char *className : {kMsoClass, "#32770"})
    if (HWND found = inClientThread(FindWindowA(className, title.c_str()), clientThread))
      return found;
  return nullptr;
}

HWND findWordDialog(const std::string &title, const std::vector<std::string> &endings) {
  for (const char *className : kWordClasses) {
    // A Word dialog is accepted by its parent's title in place of the thread, so it may belong to
    // another thread or process.
    HWND found = FindWindowA(className, title.c_str());
    if (found && parentIsWordCompose(found, endings))
      return found;
  }
  return nullptr;
}

// What a search needs, copied out of the state so that no lock is held while windows
// answer (a parent's title is asked for by message).
struct SearchTerms {
  std::vector<std::string> titles;
  std::vector<std::string> wordEndings;
  DWORD clientThread = 0;
};

HWND findInsertFileDialog(const SearchTerms &snooper, const std::vector<std::string> &extra) {
  // The loaded titles are tried on the client's dialogs first and on Word's second; the extra
  // titles come last, both kinds for each title in turn.
  for (const std::string &title : snooper.titles)
    if (HWND found = findClientDialog(title, snooper.clientThread))
      return found;
  for (const std::string &title : snooper.titles)
    if (HWND found = findWordDialog(title, snooper.wordEndings))
      return found;
  for (const std::string &title : extra) {
    if (HWND found = findClientDialog(title, snooper.clientThread))
      return found;
    if (HWND found = findWordDialog(title, snooper.wordEndings))
      return found;
  }
  return nullptr;
}

void WriteInsertFileTime(DWORD word) {
  ProfileWriteInt(kUserSettingsSection, kKeyInsertFileTime, static_cast<int>(word));
}

// Older clients: the choices go into the dialog itself, below its controls.
void addButtonsToDialog(HWND dialog, bool withExe, bool withSmart, bool smartValid) {
  RECT rect{};
  GetWindowRect(dialog, &rect);
  int height = rect.bottom - rect.top;
  // Each absent choice takes 25 pixels off the added height: 125 for four buttons, 75 for two. The
  // buttons start at height - 5, so four end at height + 95, inside the group box that ends at
  // height + 97.
  int extra = 125 - (withExe ? 0 : 25) - (withSmart ? 0 : 25);
  MoveWindow(dialog, rect.left, rect.top, rect.right - rect.left, height + extra, TRUE);
  RegisterClientExtUiStrings();
  HWND font = reinterpret_cast<HWND>(SendMessageA(dialog, WM_GETFONT, 0, 0));
  struct Choice {
    int id;
    bool present;
    DWORD style;
  } choices[] = {
      {kModeZip, true, WS_GROUP | WS_TABSTOP},
      {kModeSelfExtracting, withExe, WS_TABSTOP},
      {kModeNone, true, 0},
      {kModeSmart, withSmart, 0},
  };
  int y = height - 5;
  int buttons = 0;
  for (const Choice &choice : choices) {
    if (!choice.present)
      continue;
    // One number serves as string id, control id and compression mode, so AttachWndProc can store
    // the id of a clicked button as the mode.
    HWND button = CreateWindowExA(
        0, "Button", LoadClientExtString(static_cast<UINT>(choice.id)).c_str(),
        WS_CHILD | WS_VISIBLE | BS_MULTILINE | BS_AUTORADIOBUTTON | choice.style, 15, y, 400, 25,
        dialog, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(choice.id)), nullptr, nullptr);
    SendMessageA(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    if (choice.id == kModeSmart && !smartValid)
      EnableWindow(button, FALSE);
    y += 25;
    ++buttons;
  }
  HWND group = CreateWindowExA(
      WS_EX_TRANSPARENT, "Button", LoadClientExtString(IDS_COMPRESSION_OPTIONS).c_str(),
      WS_CHILD | WS_VISIBLE | WS_GROUP | BS_GROUPBOX, 8, height - 18, 414, 25 * buttons + 15,
      dialog, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kGroupBoxId)), nullptr, nullptr);
  SendMessageA(group, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

} // namespace

// The class outlives the snoop window, so a watch opened again finds it already registered; that
// counts as success.
bool ModifyAttach::RegisterClass() {
  WNDCLASSA info{};
  info.lpfnWndProc = &ModifyAttach::SnoopWndProc;
  info.lpszClassName = kSnoopWindowClass;
  if (RegisterClassA(&info))
    return true;
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Adds the caller as an opener and creates the snoop window if there is none. An early return
// leaves usage and openers alone, so a failed creation is tried again by the next load.
void ModifyAttach::LoadAttachmentHandler(CmdExtension &extension, HWND clientWindow) {
  if (!extension.IsActiveInstance()) {
    Trace(1, "LoadAttachmentHandler - not first DLL load so no snooper needed");
    return;
  }
  // A client without windows (the host's script mode) has no Insert File dialog to watch.
  if (!platform::ui::guiRunning()) {
    Trace(1, "LoadAttachmentHandler - client has no windows so no snooper needed");
    return;
  }
  SnooperState &snooper = state();
  // The flag does not stop the window from being made: PollAttachDialog checks it on each tick,
  // and a later load can clear it when the mode has changed.
  bool noSnooper = GetCompressionMode() == kModeSmart && GetShowButtonsWhenSmart() == 0;
  if (noSnooper)
    Trace(1, "LoadAttachmentHandler - smart mode so no snooper needed");
  HWND existing;
  int usage;
  {
    std::lock_guard<std::mutex> lock(snooper.mutex);
    snooper.noSnooperNeeded = noSnooper;
    existing = snooper.snoopWindow;
    usage = snooper.usage;
  }
  if (existing) {
    Trace(1, "Have been asked to create snooper window, but one already - current count is %d",
          usage);
  } else {
    RegisterClientExtUiStrings();
    std::vector<std::string> titles;
    for (UINT id : {IDS_INSERT_FILE_TITLE, IDS_INSERT_FILE_TITLE_FR, IDS_INSERT_FILE_TITLE_DE})
      titles.push_back(LoadClientExtString(id));
    std::vector<std::string> endings;
    for (UINT id = IDS_WORD_TITLE_FIRST; id <= IDS_WORD_TITLE_LAST; ++id)
      if (std::string text = LoadClientExtString(id); !text.empty())
        endings.push_back(text);
    for (const std::string &title : numberedValues(&GetWordmailTitle))
      endings.push_back(title);
    DWORD thread = clientWindow ? GetWindowThreadProcessId(clientWindow, nullptr) : 0;
    UINT message = RegisterWindowMessageA("WM_OBJECTSEL");
    {
      // The search terms must be in place before the window exists, because its timer is started
      // in WM_CREATE.
      std::lock_guard<std::mutex> lock(snooper.mutex);
      snooper.titles = std::move(titles);
      snooper.wordEndings = std::move(endings);
      snooper.clientThread = thread;
      snooper.objectSelMessage = message;
      snooper.hooked = nullptr;
    }
    RegisterClass();
    HWND made = CreateWindowExA(0, kSnoopWindowClass, "", WS_POPUP, 50, 50, 100, 100, nullptr,
                                nullptr, nullptr, nullptr);
    if (!made) {
      Trace(0, "Unable to create Plim Compression window");
      return;
    }
    std::lock_guard<std::mutex> lock(snooper.mutex);
    snooper.snoopWindow = made;
  }
  std::lock_guard<std::mutex> lock(snooper.mutex);
  // Usage and openers move in step. An extension that loads twice is listed twice and must close
  // twice.
  ++snooper.usage;
  snooper.openers.push_back(&extension);
}

void ModifyAttach::CloseAttachmentHandler(CmdExtension &extension) {
  SnooperState &snooper = state();
  HWND destroy = nullptr;
  {
    std::lock_guard<std::mutex> lock(snooper.mutex);
    auto it = std::find(snooper.openers.begin(), snooper.openers.end(), &extension);
    if (it == snooper.openers.end() || !snooper.snoopWindow)
      return;
    // The first opener owns the watch; the next one takes it over.
    snooper.openers.erase(it);
    // The test sees the count before the decrement: 2 becomes 1 and the window stays, 1 becomes 0
    // and it goes.
    if (snooper.usage-- == 1)
      destroy = snooper.snoopWindow;
  }
  // Must run with the mutex free: DestroyWindow sends WM_DESTROY at once, and SnoopWndProc then
  // locks the same mutex, which is not recursive.
  if (destroy) {
    Trace(1, "CloseAttachmentHandler destroying window");
    DestroyWindow(destroy);
  }
}

LRESULT ModifyAttach::SnoopWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  SnooperState &snooper = state();
  switch (message) {
  case WM_CREATE: {
    int period = GetClientIntByName("InsertFilePollTime", kDefaultInsertFilePollTime);
    // A period of 0 or less becomes 1 millisecond. The setting is read only when the window is
    // created.
    SetTimer(hwnd, kSnoopTimer, static_cast<UINT>(std::max(period, 1)), nullptr);
    return 0;
  }
  case WM_TIMER:
    if (wParam == kSnoopTimer)
      PollAttachDialog();
    return 0;
  case WM_DESTROY: {
    Trace(1, "Closing snoop attach window");
    KillTimer(hwnd, kSnoopTimer);
    std::lock_guard<std::mutex> lock(snooper.mutex);
    if (snooper.snoopWindow == hwnd) {
      snooper.snoopWindow = nullptr;
      snooper.usage = 0;
      snooper.openers.clear();
    }
    return 0;
  }
  default: return DefWindowProcA(hwnd, message, wParam, lParam);
  }
}

// One timer tick: copies the terms under the lock, searches without it, and hooks at most one
// dialog.
void ModifyAttach::PollAttachDialog() {
  SnooperState &snooper = state();
  CmdExtension *owner;
  SearchTerms terms;
  {
    std::lock_guard<std::mutex> lock(snooper.mutex);
    if (snooper.noSnooperNeeded || snooper.hooked || snooper.openers.empty())
      return;
    owner = snooper.openers.front();
    terms = {snooper.titles, snooper.wordEndings, snooper.clientThread};
  }
  HWND found = findInsertFileDialog(terms, numberedValues(&GetInsertFileString));
  if (!found)
    return;
  RECT rect{};
  GetWindowRect(found, &rect);
  // Title and class alone may match some other window, so it must also have a system menu and be
  // more than 400 pixels wide; exactly 400 is refused.
  bool hasSystemMenu = (GetWindowLongPtrA(found, GWL_STYLE) & WS_SYSMENU) != 0;
  if (!hasSystemMenu || rect.right - rect.left <= kMinimumWidth)
    return;
  Trace(1, "Found Attach dial %x", static_cast<unsigned>(reinterpret_cast<UINT_PTR>(found)));
  {
    std::lock_guard<std::mutex> lock(snooper.mutex);
    // Set before the choices are added, so that a timer tick handled meanwhile does not hook the
    // dialog a second time.
    snooper.hooked = found;
  }
  ResetCompressionTypeFromInsertFile(false);
  bool withExe = GetAllowUseExe() != 0;
  if (owner->m_isOutlookXp) {
    // The window keeps a reference to the watcher's handle and clears it when it goes.
    if (!CompModeDlg::Open(*owner, withExe ? IDD_COMPMODE : IDD_COMPMODE_NOEXE, snooper.hooked)) {
      std::lock_guard<std::mutex> lock(snooper.mutex);
      snooper.hooked = nullptr;
    }
    return;
  }
  auto before = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(found, GWLP_WNDPROC));
  {
    std::lock_guard<std::mutex> lock(snooper.mutex);
    // Saved before the swap, because AttachWndProc may be called as soon as it is in place and
    // needs it to pass messages on.
    snooper.dialogProc = before;
  }
  SetWindowLongPtrA(found, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&ModifyAttach::AttachWndProc));
  Trace(1, "WndProc for %x changed from %x to %x",
        static_cast<unsigned>(reinterpret_cast<UINT_PTR>(found)),
        static_cast<unsigned>(reinterpret_cast<UINT_PTR>(before)),
        static_cast<unsigned>(reinterpret_cast<UINT_PTR>(&ModifyAttach::AttachWndProc)));
  addButtonsToDialog(found, withExe, GetAddSmartButton() != 0, owner->m_smartConfiguration.valid);
  CheckDlgButton(found, GetCompressionMode(), BST_CHECKED);
}

// Acts on a few messages and then hands every one on to the saved procedure, so the dialog keeps
// its own behaviour. DefWindowProcA steps in only when none was saved.
LRESULT ModifyAttach::AttachWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  SnooperState &snooper = state();
  WNDPROC next;
  UINT objectSel;
  {
    std::lock_guard<std::mutex> lock(snooper.mutex);
    next = snooper.dialogProc;
    objectSel = snooper.objectSelMessage;
  }
  // Cancel comes either as the registered message with these values or as an ordinary command. An
  // objectSel of 0 means the registration failed and must not match message 0.
  bool cancelled = (message == objectSel && objectSel != 0 && wParam == 0x10000 && lParam == 2) ||
                   (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL);
  if (cancelled)
    ResetCompressionTypeFromInsertFile(false);
  if (message == WM_COMMAND && LOWORD(wParam) >= kModeZip && LOWORD(wParam) <= kModeSmart) {
    SetTempCompressionMode(LOWORD(wParam));
    // The stamp is set kChoiceHoldSeconds ahead while the dialog is open; WM_NCDESTROY replaces it
    // with the time of closing.
    WriteInsertFileTime(TimeWordNow() + kChoiceHoldSeconds);
    Trace(1, "Compression option for attachment %d", static_cast<int>(LOWORD(wParam)));
  }
  if (message == WM_SIZE && wParam == SIZE_RESTORED) {
    RECT window{}, exe{};
    GetWindowRect(hwnd, &window);
    // Grows the dialog when a resize would cut off the self-extracting button: top 100, client
    // height 300 and button bottom 420 give 400 < 420, so 100 pixels are added. The WM_SIZE this
    // causes then gives 500 and stops. Without that button GetWindowRect fails and the size is
    // left alone.
    if (GetWindowRect(GetDlgItem(hwnd, kModeSelfExtracting), &exe) &&
        HIWORD(lParam) + window.top < exe.bottom) {
      Trace(1, "AttachWndProc:Size adjusted");
      MoveWindow(hwnd, window.left, window.top, window.right - window.left,
                 window.bottom - window.top + 100, TRUE);
    }
  }
  if (message == WM_NCDESTROY) {
    Trace(1, "Destroying attach dialog");
    {
      std::lock_guard<std::mutex> lock(snooper.mutex);
      if (snooper.hooked == hwnd)
        snooper.hooked = nullptr;
    }
    // The capture accepts the choice for InsertFilePersistence seconds from now.
    WriteInsertFileTime(TimeWordNow());
  }
  return next ? CallWindowProcA(next, hwnd, message, wParam, lParam)
              : DefWindowProcA(hwnd, message, wParam, lParam);
}

// Like the two readers below, copies one field under the lock; the value may be out of date once
// returned, as a window can close meanwhile.
HWND ModifyAttach::SnoopWindow() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().snoopWindow;
}

HWND ModifyAttach::HookedDialog() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().hooked;
}

int ModifyAttach::UsageCount() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().usage;
}
