// platform/ui/ui_gui_thread.cpp - the GUI thread and the queued calls that run on it
//
// Beneath: QApplication, QMetaObject::invokeMethod (Qt::QueuedConnection).
// Failures: see ui_gui_thread.h; a dropped call writes one diagnostic line.

#include "platform/ui/ui_gui_thread.h"

#include "platform/ui/ui_window_impl.h"

#include "platform/win/sync.h"

#include "platform/base/entry_guard.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::ui {

namespace {

// The arguments the application object keeps for its life.
int gArgc = 1;
char gArgv0[] = "plim";
char *gArgv[] = {gArgv0, nullptr};

// State of one queued call, shared by the caller and the GUI thread.
struct QueuedCall {
  std::mutex mutex; // guards started, done, dropped
  std::condition_variable changed;
  bool started = false;
  bool done = false;
  bool dropped = false;
};

constexpr auto kGuiCallTimeout = std::chrono::seconds(10);

} // namespace

bool startGui() {
  if (QCoreApplication::instance())
    return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr;
  new QApplication(gArgc, gArgv);
  QApplication::setQuitOnLastWindowClosed(false);
  return true;
}

bool guiRunning() { return qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr; }

bool isGuiThread() {
  auto *app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

bool runOnGui(const std::function<void()> &work, bool waitsForUser) {
  if (!guiRunning())
    return false;
  if (isGuiThread()) {
    work();
    return true;
  }
  auto call = std::make_shared<QueuedCall>();
  QPointer<QCoreApplication> app(QCoreApplication::instance());
  bool queued = QMetaObject::invokeMethod(
      app.data(),
      [call, work] {
        {
          std::lock_guard<std::mutex> lock(call->mutex);
          if (call->dropped)
            return;
          call->started = true;
        }
        work();
        std::lock_guard<std::mutex> lock(call->mutex);
        call->done = true;
        call->changed.notify_all();
      },
      Qt::QueuedConnection);
  if (!queued)
    return false;
  std::unique_lock<std::mutex> lock(call->mutex);
  auto deadline = std::chrono::steady_clock::now() + kGuiCallTimeout;
  while (!call->done) {
    // A call the GUI thread has started is waited for: it holds the caller's state.
    if (!call->started && !waitsForUser && std::chrono::steady_clock::now() >= deadline) {
      call->dropped = true;
      platform::diagnostic("ui: GUI thread: call dropped: not run within 10 seconds");
      return false;
    }
    if (!app) {
      call->dropped = true;
      return false;
    }
    call->changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

void processGuiEvents() {
  if (isGuiThread())
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool runGuiUntil(const std::function<bool()> &done) {
  if (!isGuiThread())
    return false;
  if (done())
    return true;
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done())
      loop.quit();
  });
  check.start(100);
  loop.exec();
  return true;
}

namespace {

// Runs `work` on a new thread while the GUI thread runs its events, until it is done.
void runOffGuiWhileEventsGo(const std::function<void()> &work) {
  QEventLoop loop;
  std::thread worker([&] {
    work();
    // Queued: taken by whichever loop of the GUI thread runs when it arrives.
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
}

} // namespace

void runBesideGui(const std::function<void()> &work) {
  if (!isGuiThread()) {
    work();
    return;
  }
  runOffGuiWhileEventsGo(work);
}

DWORD waitBesideGui(HANDLE handle, DWORD milliseconds) {
  if (!isGuiThread())
    return WaitForSingleObject(handle, milliseconds);
  DWORD result = WAIT_FAILED;
  runOffGuiWhileEventsGo([&] { result = WaitForSingleObject(handle, milliseconds); });
  return result;
}

} // namespace platform::ui
