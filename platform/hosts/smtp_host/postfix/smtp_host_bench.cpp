// platform/hosts/smtp_host/postfix/smtp_host_bench.cpp - messages per second through Postfix and the host
//
// A timing program, not a test: sets up a private Postfix and the SMTP host with a
// pass-through sink bound (as the integration tests do), sends messages of each size
// over several SMTP sessions at once, and measures from the first send to the last
// delivery into the maildir. Each size is also run through a second smtpd of the same
// Postfix that calls no milter at all (Postfix alone) as the baseline; for each size it
// prints the ratio of the time per message through the host over Postfix alone's, and
// says so when not every message was delivered.
//   smtp_host_bench [--connections K] [--small N] [--large N] [--no-sink]
// Defaults: 8 sessions, 500 messages of 10 KB, 40 messages of 1 MB. --no-sink binds
// nothing, which measures the milter and the worker link alone. Needs root.

#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using postfix_fixture::Scene;
using postfix_fixture::SmtpSender;
using postfix_fixture::TestMessage;

struct Run {
  double seconds = 0;
  size_t delivered = 0;
};

Run timeRun(Scene& scene, int port, const std::vector<TestMessage>& messages, int connections) {
  scene.clearInbox();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      auto sender = SmtpSender::connect(port);
      if (!sender) {
        std::fprintf(stderr, "bench: %s\n", sender.detail().c_str());
        return;
      }
      for (size_t i = static_cast<size_t>(c); i < messages.size();
           i += static_cast<size_t>(connections))
        if (auto sent = sender->send("alice@example.com", {"bob@example.org"}, messages[i].content);
            !sent) {
          std::fprintf(stderr, "bench: %s\n", sent.detail().c_str());
          return;
        }
      sender->quit();
    });
  for (auto& t : threads)
    t.join();
  Run run;
  run.delivered = scene.waitForDelivery(messages.size(), std::chrono::minutes(10)).size();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

void report(const char* label, size_t size, const Run& run) {
  std::printf("%-24s %8zu bytes  %5zu messages  %8.2f s  %9.1f messages/s\n", label, size,
              run.delivered, run.seconds, run.delivered / run.seconds);
}

} // namespace

int main(int argc, char** argv) {
  int connections = 8;
  int small = 500;
  int large = 40;
  bool noSink = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--no-sink") {
      noSink = true;
      continue;
    }
    int value = i + 1 < argc ? std::atoi(argv[++i]) : 0;
    if (option == "--connections")
      connections = value;
    else if (option == "--small")
      small = value;
    else if (option == "--large")
      large = value;
    else
      connections = 0; // an unknown option: the usage below
  }
  if (connections < 1 || small < 1 || large < 1) {
    std::fprintf(stderr,
                 "usage: smtp_host_bench [--connections K] [--small N] [--large N] [--no-sink]\n");
    return 2;
  }
  postfix_fixture::Paths paths{POSTFIX_INSTANCE_SCRIPT, SMTP_HOST,
                               {CDOSYS_MODULE, SEOS_MODULE, TEST_SINKS_MODULE}};
  auto scene = Scene::create(paths);
  if (!scene) {
    std::fprintf(stderr, "bench: %s\n", scene.detail().c_str());
    return 1;
  }
  auto bound = noSink ? (*scene)->clearBindings()
                      : (*scene)->bindSink("SmtpTest.PassThroughSink", {});
  if (!bound) {
    std::fprintf(stderr, "bench: %s\n", bound.detail().c_str());
    return 1;
  }
  std::printf("%d SMTP sessions at once; %s\n", connections,
              noSink ? "no sink bound" : "pass-through sink");
  bool allDelivered = true;
  for (auto [size, count] : {std::pair<size_t, int>{10 * 1024, small}, {1024 * 1024, large}}) {
    std::vector<TestMessage> messages;
    for (int id = 1; id <= count; ++id)
      messages.push_back(postfix_fixture::makeSizedMessage(id, size));
    size_t actual = messages.front().content.size();
    auto alone = (*scene)->plainSmtpPort();
    if (!alone) {
      std::fprintf(stderr, "bench: %s\n", alone.detail().c_str());
      return 1;
    }
    Run plain = timeRun(**scene, *alone, messages, connections);
    report("postfix alone", actual, plain);
    if (auto started = (*scene)->startHost(); !started) {
      std::fprintf(stderr, "bench: %s\n", started.detail().c_str());
      return 1;
    }
    Run ours = timeRun(**scene, (*scene)->smtpPort(), messages, connections);
    report("postfix + smtp_host", actual, ours);
    bool whole = plain.delivered == messages.size() && ours.delivered == messages.size();
    allDelivered = allDelivered && whole;
    std::printf("%-24s %8zu bytes  ratio %.2f (time per message over Postfix alone's)%s\n",
                "postfix + smtp_host", actual,
                (ours.seconds / ours.delivered) / (plain.seconds / plain.delivered),
                whole ? "" : "  (NOT EVERY MESSAGE DELIVERED)");
    if (auto stopped = (*scene)->stopHost(); !stopped || *stopped != 0) {
      std::fprintf(stderr, "bench: the host did not stop cleanly\n");
      return 1;
    }
  }
  return allDelivered ? 0 : 1;
}
