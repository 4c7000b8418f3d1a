// admin/ProgDlg.h - the progress window with its text, animated icon and optional Cancel
//
// The caller's handle (ProgDlg, from ProgDlg1) starts a user-interface thread of its own
// (ProgDlgThread) that makes and drives the window (ProgWait, dialog 196). The caller
// never touches the window: it posts thread messages (show, set text, tick, quit) and
// reads the cancel event, so a walk that runs for minutes keeps a window that answers.
// - Construction blocks until the thread runs and until the window is shown (or could
//   not be made); destruction posts the quit message and blocks until the thread ended.
// - A tick advances the icon (199 to 210, then 199 again) once every `rate` ticks.
// - Cancel signals the cancel event (manual reset: IsCancelled stays true) and closes
//   the window; the thread goes on until destruction.
// - The text of SetText crosses to the thread as a heap copy that the thread frees.
// The window's calls run on the GUI thread, so a walk made on the GUI thread must run
// beside it (Run) for the window to paint and take its Cancel meanwhile; the waits of
// construction and destruction let the GUI thread's events go on.
// Failures: a thread or window that cannot be made leaves the caller working without a
//   window: IsCancelled stays false and the posts go nowhere; traced
//   ("ProgDlgThread::OnShowDialog out failed to Create").
#pragma once

#include "platform/base/types.h"

#include <functional>
#include <string>

inline constexpr int IDD_PROGRESS = 196;
inline constexpr int IDC_PROGRESS_TEXT = 1128;
inline constexpr int IDC_PROGRESS_ICON = 1274;
inline constexpr int IDI_PROGRESS_FIRST = 199;
inline constexpr int IDI_PROGRESS_LAST = 210;

// Thread messages of the progress thread.
inline constexpr UINT kProgShowMessage = 0x0400 + 1;    // WM_USER+1: wParam an event to signal
inline constexpr UINT kProgSetTextMessage = 0x0400 + 3; // WM_USER+3: lParam a heap copy
inline constexpr UINT kProgTickMessage = 0x0400 + 4;    // WM_USER+4

class ProgDlgThread;

// The window on dialog 196; made and driven by the progress thread.
class ProgWait {
public:
  ProgWait(HWND parent, HANDLE cancel, std::string text, BOOL showCancel, int rate);
  // Makes the modeless dialog; false when it cannot be made.
  bool Create();
  void Destroy();
  void SetText(const char* text);
  // One tick: every `rate` ticks the next icon.
  void Tick();
  HWND m_hWnd = nullptr;
  int m_iconCounter = IDI_PROGRESS_FIRST;
  int m_tickCounter = 0;

private:
  static INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_parent;
  HANDLE m_cancel;
  std::string m_text;
  BOOL m_showCancel;
  int m_rate;
};

// The caller's handle: the events and the thread.
class ProgDlg1 {
public:
  ProgDlg1(HWND parent, const char* text, BOOL showCancel, int rate);
  virtual ~ProgDlg1();
  ProgDlg1(const ProgDlg1&) = delete;
  ProgDlg1& operator=(const ProgDlg1&) = delete;

protected:
  HANDLE m_ended = nullptr;
  HANDLE m_cancel = nullptr;
  HANDLE m_started = nullptr;
  DWORD m_threadId = 0;
  HWND m_parent = nullptr;
};

class ProgDlg : public ProgDlg1 {
public:
  using ProgDlg1::ProgDlg1;

  void SetText(const char* text);
  void Tick();
  // True once Cancel was pressed (tested without waiting).
  bool IsCancelled() const;
  // Runs `walk` beside the GUI thread, so the progress window paints and takes its Cancel
  // while the walk goes on; returns after the walk. The caller keeps its own windows from
  // being used meanwhile: disabling the owner here would disable the progress window too,
  // as this window layer disables owned windows with their owner.
  void Run(const std::function<void()>& walk);
};

// The progress thread; it deletes itself when it ends.
class ProgDlgThread {
public:
  ProgDlgThread(HWND parent, HANDLE ended, HANDLE cancel, std::string text, BOOL showCancel,
                int rate, HANDLE started);
  // Starts the thread; false (and the object deleted) when it cannot run.
  static bool Start(ProgDlgThread* thread, DWORD* threadId);

private:
  static DWORD run(LPVOID self);
  void OnShowDialog(HANDLE shown);
  void OnSetText(char* text);
  void OnTick();
  void End();

  HWND m_parent;
  HANDLE m_ended;
  HANDLE m_cancel;
  HANDLE m_started;
  std::string m_text;
  BOOL m_showCancel;
  int m_rate;
  ProgWait* m_window = nullptr;
};
