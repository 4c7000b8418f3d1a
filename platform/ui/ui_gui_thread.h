// platform/ui/ui_gui_thread.h - the process's GUI thread, and running window work on it
//
// Every window lives on the one thread that made the process's Qt application object
// (startGui). A window call made on another thread runs on the GUI thread while the
// caller waits, so that a worker thread drives its windows through the same interface.
// Beneath: QApplication; QMetaObject::invokeMethod with a queued call.
// Failures: runOnGui returns false when there is no GUI thread, or, for a call that
//   does not wait for a user, when the GUI thread has not run it within 10 seconds
//   (it is then dropped unrun: the caller's state is not touched afterwards).
#pragma once

#include "platform/base/types.h"

#include <functional>

namespace platform::ui {

// Makes the process's application object on the calling thread, which becomes the GUI
// thread, unless one exists. Idempotent; false when none can be made (no display and
// no QT_QPA_PLATFORM that works without one).
bool startGui();

// True on the GUI thread.
bool isGuiThread();

// True once startGui succeeded and the application object still exists.
bool guiRunning();

// Runs `work` on the GUI thread and returns once it has run. `waitsForUser`: the work
// may wait for a person (a modal dialog, a message box), so no time-out applies; the
// wait ends when the work is done or the application object goes.
bool runOnGui(const std::function<void()> &work, bool waitsForUser = false);

// Runs the GUI thread's events that are waiting (tests, and loops that poll).
void processGuiEvents();

// A program's main loop on the GUI thread: runs events until `done` answers true
// (asked every 100 ms and after each event batch). False off the GUI thread.
bool runGuiUntil(const std::function<bool()> &done);

// Long work started from a window: on the GUI thread `work` runs on a thread of its own
// while the GUI thread goes on with its events (so that a progress window paints and
// takes its Cancel), and the call returns once `work` has run; elsewhere `work` runs
// on the calling thread. Windows stay usable meanwhile: the caller disables what must
// not be used again until the work is done. `work` may make window calls (they run on
// the GUI thread) and must not throw.
void runBesideGui(const std::function<void()> &work);

// WaitForSingleObject(handle, milliseconds), during which the GUI thread, when it is the
// caller, goes on with its events: a window made for the caller by another thread can
// come up while the caller waits for it.
DWORD waitBesideGui(HANDLE handle, DWORD milliseconds);

} // namespace platform::ui
