// server/CompressionWorkers.cpp - compression threads: a queue, its jobs, their waits

#include "server/CompressionWorkers.h"

#include "common/SelfExtract.h"
#include "common/ZipCommandBlock.h"

#include "platform/win/heap.h"
#include "platform/win/thread.h"
#include "platform/zipkit/zipkit.h"
#include "resources/sfx/unz_stub.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace {

// Blocks of an attachment held in memory (and its archive) come from the heap, and what
// the jobs in flight free stays with the process for the next ones.
constexpr std::size_t kHeapBlockBytes = 2 * kInMemoryAttachmentLimit;
constexpr std::size_t kHeapKeptBytes = 64u << 20;

// Hands the job's bytes to the kit in one piece.
struct ReadState {
  const AttachmentBytes *data;
  std::size_t at = 0;
};

int readWhole(void *user, BYTE *buffer, DWORD *size) {
  auto *state = static_cast<ReadState *>(user);
  std::size_t left = state->data->size() - state->at;
  std::size_t given = std::min<std::size_t>(left, *size);
  if (given)
    std::memcpy(buffer, state->data->data() + state->at, given);
  state->at += given;
  *size = static_cast<DWORD>(given);
  return state->at == state->data->size() ? platform::zipkit::kStreamLast
                                          : platform::zipkit::kStreamMore;
}

} // namespace

void CompressionJob::Run() {
  platform::zipkit::ZipOptions options;
  InitZipCommand(options);
  ReadState state{&data_};
  code_ = platform::zipkit::zipStreamToMemory(memberName_, &readWhole, &state, &archive_, options);
  if (code_ != platform::zipkit::kKitOk) {
    archive_.clear();
    return;
  }
  if (!selfExtracting_)
    return;
  // As the work-file road decides: no program that is larger than the bytes.
  const std::size_t stub = resources::sfx::unzStubSize();
  if (data_.size() < archive_.size() + stub) {
    program_ = Program::NoBenefit;
    archive_.clear();
    return;
  }
  if ((refusal_ = FixupSelfExtractZipInMemory(archive_, stub)) != nullptr) {
    program_ = Program::Refused;
    archive_.clear();
    return;
  }
  archive_.insert(archive_.begin(), resources::sfx::unzStubData(),
                  resources::sfx::unzStubData() + stub);
}

CompressionWorkers::CompressionWorkers(int threads) {
  // The walk frees an attachment's bytes and its archive for every attachment: memory the
  // heap gave back each time would be mapped again for the next one, and with threads it
  // would interrupt every core they compress on.
  platform::win::keepFreedHeapMemory(kHeapBlockBytes, kHeapKeptBytes);
  if (threads <= 1)
    return;
  const int priority = CompressionThreadPriorityBelow(GetThreadPriority(GetCurrentThread()));
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, priority] { work(priority); });
    } catch (const std::system_error &) {
      break; // fewer threads; with none the caller runs every job
    }
  }
}

CompressionWorkers::~CompressionWorkers() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  for (std::thread &thread : threads_)
    thread.join();
}

void CompressionWorkers::Submit(const std::shared_ptr<CompressionJob> &job) {
  if (threads_.empty()) {
    queue_.push_back(job); // run when the walk first waits (runQueued)
    return;
  }
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(job);
  }
  queued_.notify_one();
}

bool CompressionWorkers::Done(const CompressionJob &job) {
  std::lock_guard lock(mutex_);
  return job.done_;
}

void CompressionWorkers::Wait(CompressionJob &job) {
  if (threads_.empty()) {
    runQueued();
    return;
  }
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return job.done_; });
}

std::size_t CompressionWorkers::InFlightLimit() const {
  return kJobsPerWorker * std::max<std::size_t>(threads_.size(), 1);
}

void CompressionWorkers::runQueued() {
  // Every job given so far, back to back, oldest first: compressing in a row, and then
  // reading and writing in a row, keeps each one's code and tables in the processor's
  // caches, where one attachment at a time had the two take turns evicting each other.
  while (!queue_.empty()) {
    std::shared_ptr<CompressionJob> next = std::move(queue_.front());
    queue_.pop_front();
    next->Run();
    std::lock_guard lock(mutex_);
    next->done_ = true;
  }
}

void CompressionWorkers::work(int priority) {
  SetThreadPriority(GetCurrentThread(), priority);
  const bool kit = platform::zipkit::zipThreadInit();
  for (;;) {
    std::shared_ptr<CompressionJob> job;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      if (queue_.empty())
        break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job->Run();
    {
      std::lock_guard lock(mutex_);
      job->done_ = true;
    }
    finished_.notify_all();
  }
  if (kit)
    platform::zipkit::zipThreadEnd();
}

int CompressionThreadsFor(int parameter) {
  if (parameter >= 1)
    return parameter;
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

int CompressionThreadPriorityBelow(int walkPriority) {
  switch (walkPriority) {
  case THREAD_PRIORITY_TIME_CRITICAL: return THREAD_PRIORITY_HIGHEST;
  case THREAD_PRIORITY_HIGHEST: return THREAD_PRIORITY_ABOVE_NORMAL;
  case THREAD_PRIORITY_ABOVE_NORMAL: return THREAD_PRIORITY_NORMAL;
  case THREAD_PRIORITY_NORMAL: return THREAD_PRIORITY_BELOW_NORMAL;
  case THREAD_PRIORITY_BELOW_NORMAL: return THREAD_PRIORITY_LOWEST;
  case THREAD_PRIORITY_LOWEST:
  case THREAD_PRIORITY_IDLE: return THREAD_PRIORITY_IDLE;
  default: return THREAD_PRIORITY_BELOW_NORMAL;
  }
}
