// platform/win/message_queue.h - per-thread message queues and thread timers
//
// Windows' thread message queue: PostThreadMessageA puts a message in another
// thread's queue; GetMessageA waits for one, PeekMessageA looks without waiting;
// PostQuitMessage asks the calling thread's loop to end; SetTimer/KillTimer with a
// null window make thread timers whose WM_TIMER messages DispatchMessageA hands to
// the timer procedure. As on Windows:
// - A thread has a queue from its first call of any function here (GetMessageA,
//   PeekMessageA, PostQuitMessage, SetTimer, KillTimer, DispatchMessageA); posting to a
//   thread without one fails with ERROR_INVALID_THREAD_ID. The queue goes with its
//   thread, messages and timers included.
// - Messages come out in the order they were posted; WM_QUIT from PostQuitMessage
//   comes once the posted messages are gone, and WM_TIMER after both. A timer is a
//   flag, not a count: however long a timer was overdue, one WM_TIMER comes out, and
//   the next period starts when it is taken (not when it fell due).
// - SetTimer(NULL, id, ...) replaces the calling thread's timer `id` when it has one,
//   else makes a new timer with an id of its own choosing; elapse times below 10 ms
//   are raised to 10 ms (USER_TIMER_MINIMUM).
// - Filters (min/max message numbers) are honoured; there are no windows here, so
//   GetMessageA and PeekMessageA fail for a window handle other than NULL with
//   ERROR_INVALID_WINDOW_HANDLE. SetTimer and KillTimer hand a window's timer to the
//   window layer installed through window_timers.h (platform/ui: a WM_TIMER to the
//   window's procedure on the GUI thread) and fail that way only while none is.
// Timers run on the injectable clock (platform/base/clock.h): a timer is due when the
// clock's monotonic count has reached it. A waiting GetMessageA sleeps in real time
// until the next timer's time as the clock stands when it starts waiting; a test that
// moves a ManualClock calls wakeMessageQueues so that waiting threads read it again.
// Beneath: one eventfd per queue, polled with the time-out of the next due timer.
// Failures: PostThreadMessageA: FALSE with ERROR_INVALID_THREAD_ID (no such queue),
//   ERROR_NOT_ENOUGH_QUOTA (10,000 messages wait already). GetMessageA: -1 with
//   ERROR_INVALID_PARAMETER (no MSG) or ERROR_INVALID_WINDOW_HANDLE. SetTimer: 0 with
//   ERROR_INVALID_WINDOW_HANDLE for a window while no window layer is installed, else
//   the window layer's answer. KillTimer: FALSE with ERROR_INVALID_PARAMETER for an id
//   the thread (or the window) has no timer for.
#pragma once

#include "platform/base/types.h"

#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816L
#endif

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define USER_TIMER_MINIMUM 0x0000000Au
#define USER_TIMER_MAXIMUM 0x7FFFFFFFu

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time; // GetTickCount() when posted (for WM_TIMER: when taken)
  POINT pt;
};
using LPMSG = MSG*;
using PMSG = MSG*;

using TIMERPROC = void (*)(HWND hwnd, UINT message, UINT_PTR idEvent, DWORD time);

// Queues the message for thread `threadId`. Never blocks; takes the queue's lock.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

// Waits (without a time-out, as on Windows) until a message within the filter is
// there. Returns 0 for WM_QUIT, -1 on failure, otherwise nonzero.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax);

// Nonzero when a message within the filter is there (copied to *msg, and taken from
// the queue with PM_REMOVE). Never blocks.
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg);

// Makes the calling thread's next GetMessageA, once the posted messages are taken,
// return WM_QUIT with wParam = exitCode.
void PostQuitMessage(int exitCode);

// WM_TIMER with a timer procedure in lParam: calls it (hwnd, WM_TIMER, id, tick count)
// and returns 0. Other messages have no window to go to here: 0.
LRESULT DispatchMessageA(const MSG* msg);

// hWnd NULL: a thread timer; a window: the window layer's timer (window_timers.h).
// Returns the timer's id (never 0), 0 on failure.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunc);
// Ends the calling thread's timer `idEvent`; no further WM_TIMER comes from it.
BOOL KillTimer(HWND hWnd, UINT_PTR idEvent);

namespace platform::win {

// Wakes every thread waiting in GetMessageA so that it reads the clock again and takes
// the timers that have fallen due. Tests call it after moving a ManualClock.
void wakeMessageQueues();

} // namespace platform::win
