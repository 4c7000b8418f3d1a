// admin/ProgDlg.cpp - the progress window, its thread and the caller's handle

#include "admin/ProgDlg.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_queue.h"
#include "platform/win/sync.h"
#include "platform/win/thread.h"
#include "platform/win/waitable.h"

#include "resources/icons/icon_images.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr char kCaption[] = "Qarv Systems";
constexpr char kConstructed[] = "ProgDlg constructor called";
constexpr char kCreateFailed[] = "ProgDlgThread::OnShowDialog out failed to Create";
constexpr int IDC_PROGRESS_GROUP = 1275;

platform::ui::DialogTemplate progressTemplate() {
  platform::ui::DialogTemplate t;
  t.title = ""; // set at initialisation
  t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER;
  t.cx = 220;
  t.cy = 74;
  t.items = {
      {IDC_PROGRESS_GROUP, "Button", "", BS_GROUPBOX, 0, 6, 4, 208, 46},
      {IDC_PROGRESS_ICON, "Static", "#199", SS_ICON, 0, 14, 16, 20, 20},
      {IDC_PROGRESS_TEXT, "Static", "", SS_LEFT | SS_NOPREFIX, 0, 42, 16, 166, 28},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 85, 55, 50, 14},
  };
  return t;
}

// Dialog 196 and the icons 199 to 210, kept once for the program.
void keepResources() {
  static std::once_flag once;
  // Each progress window is created on its own thread, so two of them may arrive here together;
  // call_once lets one register the resources while the other waits.
  std::call_once(once, [] {
    platform::ui::addDialogTemplate(nullptr, IDD_PROGRESS, progressTemplate());
    for (int id = IDI_PROGRESS_FIRST; id <= IDI_PROGRESS_LAST; ++id) {
      char name[32];
      // The file number counts from 01, so id 199 loads PlimAdminProgress01.png and id 210 loads
      // PlimAdminProgress12.png.
      std::snprintf(name, sizeof name, "PlimAdminProgress%02d.png", id - IDI_PROGRESS_FIRST + 1);
      platform::ui::addIconResource(nullptr, id, resources::icons::iconImage(name));
    }
  });
}

// Text for the dialog thread has to outlive the caller's buffer, because a posted message is read
// later. Null becomes an empty string. The result belongs to whoever holds it last and is freed
// with delete[].
char* heapCopy(const char* text) {
  size_t n = std::strlen(text ? text : "");
  auto* copy = new char[n + 1];
  std::memcpy(copy, text ? text : "", n + 1);
  return copy;
}

} // namespace

// ---- ProgWait ----

ProgWait::ProgWait(HWND parent, HANDLE cancel, std::string text, BOOL showCancel, int rate)
    : m_parent(parent), m_cancel(cancel), m_text(std::move(text)), m_showCancel(showCancel),
      m_rate(rate) {}

// Has to run on the thread that will own the window, here from OnShowDialog. The resources must be
// registered before the dialog is created from IDD_PROGRESS, and this object travels in the last
// parameter to reach dialogProc.
bool ProgWait::Create() {
  keepResources();
  m_hWnd = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_PROGRESS), m_parent, dialogProc,
                              reinterpret_cast<LPARAM>(this));
  return m_hWnd != nullptr;
}

// Windows lets only the creating thread destroy a window, so this is called from
// ProgDlgThread::End and not from the caller's side.
void ProgWait::Destroy() {
  if (m_hWnd && IsWindow(m_hWnd))
    DestroyWindow(m_hWnd);
  m_hWnd = nullptr;
}

void ProgWait::SetText(const char* text) {
  // Kept even while there is no window; WM_INITDIALOG then shows it.
  m_text = text ? text : "";
  if (m_hWnd)
    SetDlgItemTextA(m_hWnd, IDC_PROGRESS_TEXT, m_text.c_str());
}

void ProgWait::Tick() {
  // The icon moves on every m_rate ticks. With a rate of 5, four ticks return here and the fifth
  // changes the icon and restarts the count. After icon 210 comes 199 again.
  if (++m_tickCounter != m_rate)
    return;
  if (++m_iconCounter > IDI_PROGRESS_LAST)
    m_iconCounter = IDI_PROGRESS_FIRST;
  HICON icon = LoadIconA(nullptr, MAKEINTRESOURCEA(m_iconCounter));
  if (m_hWnd)
    SendDlgItemMessageA(m_hWnd, IDC_PROGRESS_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  m_tickCounter = 0;
}

INT_PTR ProgWait::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<ProgWait*>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    self->m_iconCounter = IDI_PROGRESS_FIRST;
    self->m_tickCounter = 0;
    SetWindowTextA(hwnd, kCaption);
    SetDlgItemTextA(hwnd, IDC_PROGRESS_TEXT, self->m_text.c_str());
    return TRUE;
  }
  auto* self = reinterpret_cast<ProgWait*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Some messages arrive before WM_INITDIALOG has stored the pointer; they get the default
  // handling.
  if (!self)
    return FALSE;
  if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
    // Escape and the close box come here too; without a Cancel button they do nothing.
    if (!self->m_showCancel)
      return TRUE;
    // The event is manual-reset and nothing here resets it, so IsCancelled keeps answering true
    // from now on.
    SetEvent(self->m_cancel);
    EndDialog(hwnd, IDCANCEL);
    return TRUE;
  }
  return FALSE;
}

// ---- ProgDlgThread ----

ProgDlgThread::ProgDlgThread(HWND parent, HANDLE ended, HANDLE cancel, std::string text,
                             BOOL showCancel, int rate, HANDLE started)
    : m_parent(parent), m_ended(ended), m_cancel(cancel), m_started(started),
      m_text(std::move(text)), m_showCancel(showCancel), m_rate(rate) {}

// Takes over the thread object: it is deleted here if the thread cannot be created, and otherwise
// deletes itself in End. Closing the handle does not stop the thread; its finish is reported
// through the ended event.
bool ProgDlgThread::Start(ProgDlgThread* thread, DWORD* threadId) {
  HANDLE handle = CreateThread(nullptr, 0, run, thread, 0, threadId);
  if (!handle) {
    delete thread;
    return false;
  }
  CloseHandle(handle);
  return true;
}

DWORD ProgDlgThread::run(LPVOID parameter) {
  auto* self = static_cast<ProgDlgThread*>(parameter);
  MSG msg{};
  // The queue exists from the first look at it; the caller may post from then on.
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  SetEvent(self->m_started);
  // WM_QUIT gives 0 and an error gives -1; both leave the loop, so End runs either way.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    switch (msg.message) {
    case kProgShowMessage: self->OnShowDialog(reinterpret_cast<HANDLE>(msg.wParam)); break;
    case kProgSetTextMessage: self->OnSetText(reinterpret_cast<char*>(msg.lParam)); break;
    case kProgTickMessage: self->OnTick(); break;
    default: break;
    }
  }
  self->End();
  return 0;
}

void ProgDlgThread::OnShowDialog(HANDLE shown) {
  m_window = new ProgWait(m_parent, m_cancel, m_text, m_showCancel, m_rate);
  if (m_window->Create()) {
    m_window->SetText(m_text.c_str());
    ShowWindow(GetDlgItem(m_window->m_hWnd, IDCANCEL), m_showCancel ? SW_SHOW : SW_HIDE);
    ShowWindow(m_window->m_hWnd, SW_SHOW);
  } else {
    delete m_window;
    m_window = nullptr;
    Trace(1, "%s", kCreateFailed);
  }
  // Set after a failed creation too, because the ProgDlg1 constructor waits for it without a time
  // limit. With m_window null, later texts and ticks have no effect.
  SetEvent(shown);
}

void ProgDlgThread::OnSetText(char* text) {
  if (m_window)
    m_window->SetText(text);
  // SetText has made its own copy by now, and the buffer is freed even when there is no window.
  delete[] text;
}

void ProgDlgThread::OnTick() {
  if (m_window)
    m_window->Tick();
}

void ProgDlgThread::End() {
  if (m_window) {
    m_window->Destroy();
    delete m_window;
    m_window = nullptr;
  }
  // Copied out because the member is gone after "delete this". The event is set last, since the
  // waiting destructor then closes the handles this thread has been using.
  HANDLE ended = m_ended;
  // Text messages still queued die with the queue; their copies are freed here.
  MSG msg{};
  while (PeekMessageA(&msg, nullptr, kProgSetTextMessage, kProgSetTextMessage, PM_REMOVE))
    delete[] reinterpret_cast<char*>(msg.lParam);
  delete this;
  SetEvent(ended);
}

// ---- ProgDlg1 ----

ProgDlg1::ProgDlg1(HWND parent, const char* text, BOOL showCancel, int rate) : m_parent(parent) {
  Trace(4, "%s", kConstructed);
  // All three events are manual-reset and start unset.
  m_ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // An early return leaves a finished object, so the destructor still runs and closes whichever
  // events were created.
  if (!m_ended || !m_cancel || !m_started)
    return;
  auto* thread =
      new ProgDlgThread(parent, m_ended, m_cancel, text ? text : "", showCancel, rate, m_started);
  if (!ProgDlgThread::Start(thread, &m_threadId)) {
    // Zero means there is no thread; SetText, Tick and the destructor all test for it before
    // posting.
    m_threadId = 0;
    return;
  }
  // Posting to a thread that has no message queue fails, so the show request waits until the
  // thread reports that its queue exists.
  platform::ui::waitBesideGui(m_started, INFINITE);
  CloseHandle(m_started);
  // Nulled so that the destructor does not close the handle a second time.
  m_started = nullptr;
  HANDLE shown = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!shown)
    return;
  while (!PostThreadMessageA(m_threadId, kProgShowMessage, reinterpret_cast<WPARAM>(shown), 0))
    Sleep(1000);
  platform::ui::waitBesideGui(shown, INFINITE);
  CloseHandle(shown);
}

ProgDlg1::~ProgDlg1() {
  // Waits only if the quit message was accepted; otherwise the ended event might not come. The
  // handles are closed after the wait because the thread uses them up to its last step.
  if (m_threadId && PostThreadMessageA(m_threadId, WM_QUIT, 0, 0))
    platform::ui::waitBesideGui(m_ended, INFINITE);
  for (HANDLE handle : {m_ended, m_cancel, m_started})
    if (handle)
      CloseHandle(handle);
}

// ---- ProgDlg ----

void ProgDlg::SetText(const char* text) {
  char* copy = heapCopy(text);
  // A successful post hands the copy to the dialog thread, which frees it in OnSetText or End.
  // Without a thread, or if the post fails, it is still ours to free.
  if (!m_threadId || !PostThreadMessageA(m_threadId, kProgSetTextMessage, 0,
                                         reinterpret_cast<LPARAM>(copy)))
    delete[] copy;
}

void ProgDlg::Tick() {
  // A tick carries no memory, so a failed post merely loses one step of the animation.
  if (m_threadId)
    PostThreadMessageA(m_threadId, kProgTickMessage, 0, 0);
}

bool ProgDlg::IsCancelled() const {
  // A zero timeout makes this a poll that returns at once, fit for calling inside a work loop.
  return m_cancel && WaitForSingleObject(m_cancel, 0) == WAIT_OBJECT_0;
}

void ProgDlg::Run(const std::function<void()>& walk) { platform::ui::runBesideGui(walk); }
