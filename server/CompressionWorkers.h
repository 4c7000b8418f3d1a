// server/CompressionWorkers.h - the batch run's compression threads and their jobs
//
// A batch run walks its stores, decides and writes on one thread; only the compression of
// an attachment's bytes into an archive (or a self-extracting program) is handed to this
// pool. A `CompressionJob` holds one attachment's bytes and member name in, and the archive
// out; the pool runs jobs on
// its threads in the order they were given, and the walk waits for each job when it comes
// to write it back, so the writes keep the walk's order whatever the number of threads.
// With one thread (or fewer) there is no thread at all: the jobs run on the caller's
// thread, as the run has always compressed, all those given so far when the walk first
// waits for one of them (at most the in-flight limit, as with threads).
// The process's heap keeps what the jobs free for the next ones
// (platform::win::keepFreedHeapMemory): memory given back to the system at every
// attachment is mapped again for the next, and interrupts every core the threads run on.
// The threads run one priority step below the thread that made the pool (the walk's).
// Failures: a job that cannot be compressed says so in its code; the pool itself does not
//   fail (a thread that cannot be made leaves its jobs to the others, or to the caller).
// Threads: Submit and Wait from the walk's thread only; a job's inputs are not touched by
//   the walk after Submit, nor its outputs before Wait returns.
#pragma once

#include "platform/base/types.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Attachments the walk may have read ahead per compression thread: what the run holds in
// memory is at most this many attachments (each at most kInMemoryAttachmentLimit bytes)
// times the threads, and their archives. Eight, not four: the walk writes back in order,
// so one job whose thread the system set aside holds every job behind it, and with four
// the walk stopped for it where it could have read on.
inline constexpr std::size_t kJobsPerWorker = 8;
// Attachments larger than this are compressed on the walk's thread through work files.
inline constexpr std::size_t kInMemoryAttachmentLimit = 4u << 20;

// An attachment's bytes in memory. Room is made without zeroing it first: every byte is
// read over straight away, and zeroing it cost the walk's thread as much as a tenth of
// its time.
template <class T> struct UnzeroedAllocator : std::allocator<T> {
  template <class U> struct rebind {
    using other = UnzeroedAllocator<U>;
  };
  UnzeroedAllocator() = default;
  template <class U> UnzeroedAllocator(const UnzeroedAllocator<U> &) noexcept {}
  template <class U> void construct(U *at) noexcept { ::new (static_cast<void *>(at)) U; }
  template <class U, class... A> void construct(U *at, A &&...args) {
    ::new (static_cast<void *>(at)) U(std::forward<A>(args)...);
  }
};
using AttachmentBytes = std::vector<BYTE, UnzeroedAllocator<BYTE>>;

class CompressionJob {
public:
  // How a self-extracting program came out (a plain archive is always Made).
  enum class Program { Made, NoBenefit, Refused };

  CompressionJob(std::string memberName, AttachmentBytes data, bool selfExtracting = false)
      : memberName_(std::move(memberName)), data_(std::move(data)),
        selfExtracting_(selfExtracting) {}

  // Zips the bytes into a one-member archive at the ZIP kit's level; a self-extracting
  // job then puts the stub in front and shifts the archive's offsets for it, unless the
  // program would be larger than the bytes. Any thread.
  void Run();

  bool SelfExtracting() const { return selfExtracting_; }
  const AttachmentBytes &Data() const { return data_; }
  // The archive, or the whole program (stub and archive) of a self-extracting job.
  const std::vector<BYTE> &Archive() const { return archive_; }
  // The ZIP kit's code of the compression (kKitOk when the archive is whole).
  int Code() const { return code_; }
  Program ProgramResult() const { return program_; }
  // Why the offset fix refused the archive (Program::Refused), else null.
  const char *Refusal() const { return refusal_; }

private:
  friend class CompressionWorkers;
  std::string memberName_;
  AttachmentBytes data_;
  bool selfExtracting_ = false;
  std::vector<BYTE> archive_;
  int code_ = -1;
  Program program_ = Program::Made;
  const char *refusal_ = nullptr;
  bool done_ = false; // guarded by the pool's mutex
};

class CompressionWorkers {
public:
  // `threads` compression threads; 1 or fewer: none, jobs run in Wait.
  explicit CompressionWorkers(int threads);
  // Finishes the jobs already given, then ends the threads (without threads, the jobs no
  // one waited for are dropped: nothing reads them).
  ~CompressionWorkers();
  CompressionWorkers(const CompressionWorkers &) = delete;
  CompressionWorkers &operator=(const CompressionWorkers &) = delete;

  // Queues `job`. Does not block.
  void Submit(const std::shared_ptr<CompressionJob> &job);
  // Whether `job` has run; does not block.
  bool Done(const CompressionJob &job);
  // Blocks until `job` has run (without threads: runs every job queued).
  void Wait(CompressionJob &job);
  // The jobs a walk may have in flight before it must write the oldest back.
  std::size_t InFlightLimit() const;
  int Threads() const { return static_cast<int>(threads_.size()); }

private:
  void work(int priority);
  void runQueued();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable finished_;
  // Guarded by mutex_ (without threads, the walk's alone).
  std::deque<std::shared_ptr<CompressionJob>> queue_;
  bool ending_ = false;                               // guarded by mutex_
  std::vector<std::thread> threads_;
};

// The priority of the compression threads of a walk whose thread runs at `walkPriority`:
// one step below it. The walk is the one thread every attachment passes through; at equal
// priority, with as many threads as processors, the system gave it only its share of a
// processor beside them, and the threads then waited for the walk to feed them.
int CompressionThreadPriorityBelow(int walkPriority);

// The compression threads a run uses: the service parameter when set (1 or more), else
// one per processor.
int CompressionThreadsFor(int parameter);
