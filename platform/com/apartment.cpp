// platform/com/apartment.cpp - thread apartments, the STA call queue and the MTA pool
//
// Each thread's COM state is thread-local: its model, its CoInitialize count and, in
// an STA, its apartment object (queue, wake event). The MTA pool is one process-wide
// object made on first use and never destroyed (its detached workers may outlive
// main). Locks: each apartment's mutex guards its own queue; no other lock is taken
// while one is held, and tasks run with none held.

#include "platform/com/activation.h"
#include "platform/com/apartment_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/base/win_error.h"
#include "platform/com/machine_endpoint.h"
#include "platform/win/sync.h"
#include "platform/win/thread.h"
#include "platform/win/thread_starter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <cerrno>
#include <system_error>

namespace platform::com::detail {
namespace {

constexpr size_t kMaxPoolThreads = 64;
constexpr auto kIdleWorkerLife = std::chrono::seconds(30);

std::atomic<int> gMultithreadedThreads{0};
std::atomic<bool> gHostedInProcess{false};

void runGuarded(const std::function<void()> &body) {
  if (!body)
    return;
  guardEntry("apartment task", [&] {
    body();
    return S_OK;
  });
}

class StaApartment final : public Apartment {
public:
  StaApartment()
      : threadId_(GetCurrentThreadId()), wake_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~StaApartment() override {
    if (wake_)
      CloseHandle(wake_);
  }

  void post(ApartmentTask task) override {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        tasks_.push_back(std::move(task));
        SetEvent(wake_);
        return;
      }
    }
    runGuarded(task.cancel);
  }
  bool isCurrent() const override { return GetCurrentThreadId() == threadId_; }
  bool isSingleThreaded() const override { return true; }

  HANDLE wakeEvent() const { return wake_; }

  // Runs what is queued now; returns how many ran.
  size_t drain() {
    size_t ran = 0;
    for (;;) {
      ApartmentTask task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty())
          return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      runGuarded(task.run);
      ++ran;
    }
  }

  void end() {
    std::deque<ApartmentTask> left;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      left.swap(tasks_);
    }
    for (auto &task : left)
      runGuarded(task.cancel);
  }

private:
  const DWORD threadId_;
  const HANDLE wake_;
  std::mutex mutex_; // guards tasks_ and ended_
  std::deque<ApartmentTask> tasks_;
  bool ended_ = false;
};

struct ThreadState {
  ThreadModel model = ThreadModel::None;
  int count = 0;
  std::shared_ptr<StaApartment> sta;
};

thread_local ThreadState tThread;
thread_local bool tPoolWorker = false;

class MtaPool final : public Apartment, public std::enable_shared_from_this<MtaPool> {
public:
  void post(ApartmentTask task) override {
    bool spawn = false;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      // An idle worker takes one task: posts that come faster than idle workers wake need
      // workers of their own, or tasks that wait for one another would wait for ever.
      if (tasks_.size() > idle_ && threads_ < kMaxPoolThreads) {
        ++threads_;
        spawn = true;
      }
    }
    // A worker never starts with the identity of a caller the posting thread acts for.
    if (spawn && platform::win::startWithOwnIdentity([this] {
          try {
            std::thread([self = shared_from_this()] { self->work(); }).detach();
            return 0;
          } catch (const std::system_error &) {
            return EAGAIN;
          }
        }) != 0) {
      std::lock_guard lock(mutex_);
      --threads_; // the queued task waits for a worker that exists
    }
    ready_.notify_one();
  }
  bool isCurrent() const override {
    return tPoolWorker || tThread.model == ThreadModel::Multi ||
           (tThread.model == ThreadModel::None && !tThread.sta);
  }
  bool isSingleThreaded() const override { return false; }

private:
  void work() {
    tPoolWorker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      bool woke = ready_.wait_for(lock, kIdleWorkerLife, [this] { return !tasks_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
      ApartmentTask task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      runGuarded(task.run);
      // What the task holds goes before the lock is taken again: the last reference to
      // an object may be among it, and its destructor may post (a connection releasing
      // its objects does).
      task = {};
      lock.lock();
    }
  }

  std::mutex mutex_; // guards tasks_, idle_ and threads_
  std::condition_variable ready_;
  std::deque<ApartmentTask> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

} // namespace

std::shared_ptr<Apartment> multithreadedApartment() {
  // Never destroyed: detached workers hold it and may outlive static destruction.
  static auto *pool = new std::shared_ptr<MtaPool>(std::make_shared<MtaPool>());
  return *pool;
}

std::shared_ptr<Apartment> callerApartment() {
  if (tThread.sta)
    return tThread.sta;
  return multithreadedApartment();
}

ThreadModel threadModel() { return tThread.model; }

bool processHasMultithreadedApartment() {
  return gMultithreadedThreads.load() > 0 || gHostedInProcess.load();
}

} // namespace platform::com::detail

namespace platform::com {

using detail::ThreadModel;

ApartmentKind currentApartment() {
  switch (detail::tThread.model) {
  case ThreadModel::None: return ApartmentKind::None;
  case ThreadModel::Single: return ApartmentKind::SingleThreaded;
  case ThreadModel::Multi: return ApartmentKind::MultiThreaded;
  }
  return ApartmentKind::None;
}

void markHostedInProcess() { detail::gHostedInProcess.store(true); }

HANDLE apartmentCallEvent() {
  auto &sta = detail::tThread.sta;
  return sta ? sta->wakeEvent() : nullptr;
}

size_t processApartmentCalls(DWORD timeout) {
  auto &sta = detail::tThread.sta;
  if (!sta)
    return 0;
  size_t ran = sta->drain();
  if (ran > 0 || timeout == 0)
    return ran;
  WaitForSingleObject(sta->wakeEvent(), timeout);
  return sta->drain();
}

} // namespace platform::com

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  using platform::com::detail::ThreadModel;
  auto &state = platform::com::detail::tThread;
  ThreadModel wanted =
      (coInit & COINIT_APARTMENTTHREADED) ? ThreadModel::Single : ThreadModel::Multi;
  if (state.model != ThreadModel::None) {
    if (state.model != wanted)
      return RPC_E_CHANGED_MODE;
    ++state.count;
    return S_FALSE;
  }
  if (wanted == ThreadModel::Single) {
    try {
      state.sta = std::make_shared<platform::com::detail::StaApartment>();
    } catch (const std::bad_alloc &) {
      return E_OUTOFMEMORY;
    }
  } else {
    platform::com::detail::gMultithreadedThreads.fetch_add(1);
  }
  state.model = wanted;
  state.count = 1;
  // From now on other machines' registries and service managers are reached through
  // their endpoints (remote_machine.h).
  platform::com::installMachineEndpointConnector();
  return S_OK;
}

void CoUninitialize() {
  using platform::com::detail::ThreadModel;
  auto &state = platform::com::detail::tThread;
  if (state.model == ThreadModel::None || --state.count > 0)
    return;
  if (state.model == ThreadModel::Single && state.sta) {
    state.sta->drain();
    state.sta->end();
    state.sta.reset();
  } else if (state.model == ThreadModel::Multi) {
    platform::com::detail::gMultithreadedThreads.fetch_sub(1);
  }
  state.model = ThreadModel::None;
}

HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD timeout, ULONG count, LPHANDLE handles,
                                 LPDWORD index) {
  if (!handles || !index || count == 0 || count >= MAXIMUM_WAIT_OBJECTS)
    return E_INVALIDARG;
  *index = 0;
  bool waitAll = (flags & COWAIT_WAITALL) != 0;
  auto &sta = platform::com::detail::tThread.sta;
  auto interpret = [&](DWORD result) -> HRESULT {
    if (result == WAIT_TIMEOUT)
      return RPC_S_CALLPENDING;
    if (result == WAIT_FAILED)
      return E_INVALIDARG;
    *index = result;
    return S_OK;
  };
  if (!sta)
    return interpret(WaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE, timeout));

  auto start = std::chrono::steady_clock::now();
  auto remaining = [&]() -> DWORD {
    if (timeout == INFINITE)
      return INFINITE;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    return spent >= timeout ? 0 : static_cast<DWORD>(timeout - spent);
  };
  std::vector<HANDLE> all(handles, handles + count);
  all.push_back(sta->wakeEvent());
  for (;;) {
    sta->drain();
    DWORD left = remaining();
    if (waitAll) {
      // Wait-all cannot include the wake event: look in short slices and serve calls.
      DWORD slice = left == INFINITE ? 20 : std::min<DWORD>(left, 20);
      DWORD result = WaitForMultipleObjects(count, handles, TRUE, slice);
      if (result != WAIT_TIMEOUT || left == 0 || (left != INFINITE && left <= slice))
        return interpret(result);
      continue;
    }
    DWORD result = WaitForMultipleObjects(count + 1, all.data(), FALSE, left);
    if (result == WAIT_OBJECT_0 + count) {
      continue; // a call arrived: serve it, then wait on
    }
    return interpret(result);
  }
}
