// platform/hosts/smtp_host/postfix/smtp_host_memory_bench.cpp - peak memory of the host per message size
//
// A measuring program, not a test: sets up a private Postfix and the SMTP host with a
// pass-through sink bound, and for each case starts the host afresh, sends the
// messages (one 1, 10 or 50 MB message; eight 50 MB messages over eight sessions at
// once), waits for their delivery and reads the peak resident size (VmHWM) of the
// front and of its worker. Each figure is printed beside the size of one message (the
// baseline) with their ratio; the goal is 2x plus a constant.
//   smtp_host_memory_bench      (needs root)

#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using postfix_fixture::Scene;
using postfix_fixture::SmtpSender;
using postfix_fixture::TestMessage;

// VmHWM of a process in bytes, 0 when it cannot be read.
size_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The first child of `parent` (the worker of a front).
pid_t childOf(pid_t parent) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent)
      return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
  }
  return -1;
}

bool sendAll(Scene& scene, const std::vector<TestMessage>& messages) {
  std::vector<std::thread> threads;
  std::vector<bool> ok(messages.size(), false);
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
  for (bool sent : ok)
    if (!sent)
      return false;
  return scene.waitForDelivery(messages.size(), std::chrono::minutes(5)).size() == messages.size();
}

void report(const char* what, const char* process, size_t peak, size_t baseline) {
  std::printf("%-22s %-7s peak %8.1f MiB  message %7.1f MiB  ratio %5.2f\n", what, process,
              peak / 1048576.0, baseline / 1048576.0, double(peak) / double(baseline));
}

} // namespace

int main() {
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
    pid_t worker = childOf(front);
    if (!sendAll(**scene, messages))
      std::fprintf(stderr, "bench: %s: not every message was delivered\n", c.what);
    size_t baseline = messages.front().content.size();
    report(c.what, "front", peakResident(front), baseline);
    report(c.what, "worker", worker > 0 ? peakResident(worker) : 0, baseline);
    if (auto stopped = (*scene)->stopHost(); !stopped || *stopped != 0) {
      std::fprintf(stderr, "bench: the host did not stop cleanly\n");
      return 1;
    }
  }
  return 0;
}
