// platform/hosts/smtp_host/smtp_host_worker.cpp - the sink worker: a process that runs the sinks
//
// See the header. One reader (the main thread) and `threads` callers; the queue and the
// stop flag are guarded by Queue::mutex, the link's writes by writeMutex.

#include "platform/hosts/smtp_host/smtp_host_worker.h"

#include "platform/hosts/smtp_host/smtp_host_heap.h"

#include "platform/base/entry_guard.h"
#include "platform/com/activation.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace platform::hosts::smtp {
namespace {

struct Queue {
  std::mutex mutex; // guards requests and stopping
  std::condition_variable ready;
  std::deque<SinkRequest> requests;
  bool stopping = false;
};

struct Link {
  int fd;
  std::mutex writeMutex; // one frame at a time on the link
  void answer(const SinkResponse& response) {
    std::lock_guard lock(writeMutex);
    auto written = response.contentFile
                       ? writeFrame(fd, encodeResponseHead(response), *response.contentFile)
                       : writeFrame(fd, encodeResponseHead(response), response.content);
    if (!written)
      platform::diagnostic("smtp_host: worker: answer not sent: " + written.detail());
  }
};

void serve(Queue& queue, Link& link, SinkHost* sinks, size_t maxAnswer) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (;;) {
    SinkRequest request;
    {
      std::unique_lock lock(queue.mutex);
      queue.ready.wait(lock, [&] { return queue.stopping || !queue.requests.empty(); });
      if (queue.stopping)
        break;
      request = std::move(queue.requests.front());
      queue.requests.pop_front();
    }
    SinkResponse response;
    response.id = request.id;
    if (sinks)
      response = sinks->run(std::move(request)); // its content only
    if (contentSize(response) > maxAnswer) { // the front would refuse the frame
      platform::diagnostic("smtp_host: " + request.queueId +
                           ": the sinks made it too large, passed on as it came");
      response = SinkResponse{request.id, SinkOutcome::Unchanged, {}};
    }
    link.answer(response);
  }
  CoUninitialize();
}

} // namespace

int runWorker(const WorkerSettings& settings) {
  keepLargeBlocksInHeap();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_ptr<SinkHost> sinks;
  if (auto loaded = SinkHost::load(settings.sinks); loaded)
    sinks = std::move(loaded).value();
  else
    platform::diagnostic("smtp_host: worker: no sinks: " + loaded.detail());

  Queue queue;
  Link link{settings.linkFd, {}};
  std::vector<std::thread> callers;
  for (unsigned i = 0; i < std::max(1u, settings.threads); ++i)
    callers.emplace_back(serve, std::ref(queue), std::ref(link), sinks.get(),
                         settings.maxMessage);

  int exitCode = 0;
  for (;;) {
    // The content goes into a spool as it arrives: the worker holds no message in memory.
    auto request = readRequest(settings.linkFd, settings.maxFrame);
    if (!request && request.code() != E_INVALIDARG)
      break; // the front went away or closed the link
    if (!request) {
      platform::diagnostic("smtp_host: worker: " + request.detail());
      exitCode = 1;
      break;
    }
    if (!request->contentFile) {
      platform::diagnostic("smtp_host: " + request->queueId + ": not spooled, passed on");
      link.answer(SinkResponse{request->id, SinkOutcome::Unchanged, {}});
      continue;
    }
    std::unique_lock lock(queue.mutex);
    if (queue.requests.size() >= settings.maxQueued) {
      lock.unlock();
      platform::diagnostic("smtp_host: " + request->queueId + ": worker busy, passed on");
      link.answer(SinkResponse{request->id, SinkOutcome::Unchanged, {}});
      continue;
    }
    queue.requests.push_back(std::move(request).value());
    queue.ready.notify_one();
  }
  {
    std::lock_guard lock(queue.mutex);
    queue.stopping = true;
    queue.requests.clear();
  }
  queue.ready.notify_all();
  for (std::thread& t : callers)
    t.join();
  sinks.reset();
  ::close(settings.linkFd);
  CoUninitialize();
  return exitCode;
}

} // namespace platform::hosts::smtp
