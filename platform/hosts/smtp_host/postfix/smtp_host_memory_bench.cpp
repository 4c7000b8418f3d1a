// platform/hosts/smtp_host/postfix/smtp_host_memory_bench.cpp - peak memory of the host per message size
//
// A measuring program, not a test: sets up a private Postfix and the SMTP host with a
// pass-through sink bound, and for each case starts the host afresh, sends the
// messages (one 1, 10 or 50 MB message; eight 50 MB messages over eight sessions at
// once), waits for their delivery and reads the peak resident size (VmHWM) of the
// front and of its worker. Each figure is printed beside the bytes sent at once (the
// baseline: one message, or the eight together) with their ratio; the goal is 2x plus
// a constant. Every wait is bounded, and the scene (Postfix, the host) goes on every
// path.
//   smtp_host_memory_bench      (needs root)

#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using postfix_fixture::Scene;
using postfix_fixture::SmtpSender;
using postfix_fixture::TestMessage;

constexpr auto kDeliveryTimeout = std::chrono::minutes(3);

// VmHWM of a process in bytes, 0 when it cannot be read.
size_t peakResident(pid_t pid) {
  std::istringstream status(postfix_fixture::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}

// The front's worker: it is started once the milter socket is open, so it may come a
// moment after the front answers.
pid_t workerOf(pid_t front) {
  for (int i = 0; i < 500; ++i) {
    if (std::vector<pid_t> children = postfix_fixture::childrenOf(front); !children.empty())
      return children.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool sendAll(Scene& scene, const std::vector<TestMessage>& messages) {
  std::vector<std::thread> threads;
  std::vector<char> ok(messages.size(), 0); // not vector<bool>: each thread writes its own
  for (size_t i = 0; i < messages.size(); ++i)
    threads.emplace_back([&, i] {
      auto sender = SmtpSender::connect(scene.smtpPort());
      if (!sender)
        return;
      ok[i] = sender->send("alice@example.com", {"bob@example.org"}, messages[i].content).ok();
      sender->quit();
    });
  for (auto& t : threads)
    t.join();
  for (char sent : ok)
    if (!sent)
      return false;
  return scene.waitForDelivery(messages.size(), kDeliveryTimeout).size() == messages.size();
}

void report(const char* what, const char* process, size_t peak, size_t baseline) {
  std::printf("%-22s %-7s peak %8.1f MiB  baseline %7.1f MiB  ratio %5.2f\n", what, process,
              peak / 1048576.0, baseline / 1048576.0, double(peak) / double(baseline));
}

} // namespace

int main() {
  // A row as soon as it is measured, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  postfix_fixture::Paths paths{POSTFIX_INSTANCE_SCRIPT, SMTP_HOST,
                               {CDOSYS_MODULE, SEOS_MODULE, TEST_SINKS_MODULE}};
  auto scene = Scene::create(paths);
  if (!scene) {
    std::fprintf(stderr, "bench: %s\n", scene.detail().c_str());
    return 1;
  }
  if (auto bound = (*scene)->bindSink("SmtpTest.PassThroughSink", {}); !bound) {
    std::fprintf(stderr, "bench: %s\n", bound.detail().c_str());
    return 1;
  }
  struct Case {
    const char* what;
    size_t size;
    int count;
  } cases[] = {{"1 MB", 1u << 20, 1}, {"10 MB", 10u << 20, 1}, {"50 MB", 50u << 20, 1},
               {"8 x 50 MB at once", 50u << 20, 8}};
  int status = 0;
  for (const Case& c : cases) {
    std::vector<TestMessage> messages;
    for (int id = 1; id <= c.count; ++id)
      messages.push_back(postfix_fixture::makeSizedMessage(id, c.size));
    (*scene)->clearInbox();
    if (auto started = (*scene)->startHost(); !started) {
      std::fprintf(stderr, "bench: %s\n", started.detail().c_str());
      return 1;
    }
    pid_t front = (*scene)->hostPid();
    pid_t worker = workerOf(front);
    if (!sendAll(**scene, messages)) {
      std::fprintf(stderr, "bench: %s: not every message was delivered; see %s\n", c.what,
                   (*scene)->hostLog().c_str());
      status = 1;
    }
    // The baseline is what was sent at once: one message, or all of them together.
    size_t baseline = 0;
    for (const TestMessage& m : messages)
      baseline += m.content.size();
    report(c.what, "front", peakResident(front), baseline);
    report(c.what, "worker", worker > 0 ? peakResident(worker) : 0, baseline);
    if (auto stopped = (*scene)->stopHost(); !stopped || *stopped != 0) {
      std::fprintf(stderr, "bench: the host did not stop cleanly\n");
      return 1;
    }
  }
  return status;
}
