// gateway/config/bench/gateway_postfix_bench.cpp - mail per second through Postfix with the gateway bound
//
// A timing program, not a test: a private Postfix on loopback with the SMTP host as its
// milter and the PlimGateway library bound to virtual server 1 as the binding program
// binds it, with a configuration that compresses outbound text attachments and
// decompresses inbound archives. For each size and direction it alternates runs of
// Postfix alone (a second smtpd of the same Postfix that calls no milter) and Postfix
// with the host and the gateway, and prints the medians, their ratio (our throughput
// over Postfix alone's) and whether the gateway really changed what it delivered.
//   gateway_postfix_bench [--rounds R] [--connections K] [--small N] [--large N] [--threads T]
// Defaults: 3 rounds, 8 sessions, 300 messages of 10 KB, 30 messages of 1 MB, 4 sink threads
// in the host's worker. Needs root.

#include "gateway/config/GatewaySettings.h"
#include "gateway/config/PlimGateConfig.h"

#include "gateway/sink/EventSink.h"
#include "gateway/sink/GatewayNodes.h"
#include "gateway/sink/tests/gateway_messages.h"

#include "platform/hosts/smtp_host/postfix/postfix_fixture.h"
#include "platform/win/machine_root.h"
#include "platform/win/system_info.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using postfix_fixture::Scene;
using postfix_fixture::SmtpSender;

const char *const kOutboundSender = "alice@example.com";
const char *const kInboundSender = "carol@example.net";

struct Load {
  const char *direction;
  const char *sender;
  std::vector<std::string> messages;
  std::string changedName; // the first attachment's name once the gateway acted
};

// Messages per second from the first send to the last delivery; 0 when mail went missing.
double messagesPerSecond(Scene &scene, int port, const Load &load, int connections) {
  scene.clearInbox();
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> refused{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      auto sender = SmtpSender::connect(port);
      if (!sender) {
        std::fprintf(stderr, "bench: %s\n", sender.detail().c_str());
        refused = true;
        return;
      }
      for (size_t i = static_cast<size_t>(c); i < load.messages.size();
           i += static_cast<size_t>(connections))
        if (auto sent = sender->send(load.sender, {"bob@example.org"}, load.messages[i]); !sent) {
          std::fprintf(stderr, "bench: %s\n", sent.detail().c_str());
          refused = true;
          return;
        }
      sender->quit();
    });
  for (auto &thread : threads)
    thread.join();
  if (refused)
    return 0; // what was not sent will not arrive
  size_t delivered = scene.waitForDelivery(load.messages.size(), std::chrono::minutes(10)).size();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (delivered != load.messages.size()) {
    std::fprintf(stderr, "bench: %zu of %zu messages delivered\n", delivered,
                 load.messages.size());
    return 0;
  }
  return static_cast<double>(delivered) / seconds;
}

// Starts the host and lets the first message of each direction by (a new sink object
// passes it untouched), so the timed runs see the gateway at work.
bool startWarm(Scene &scene, const std::vector<Load> &loads, unsigned threads) {
  if (auto started = scene.startHost(threads); !started) {
    std::fprintf(stderr, "bench: %s\n", started.detail().c_str());
    return false;
  }
  scene.clearInbox();
  auto sender = SmtpSender::connect(scene.smtpPort());
  if (!sender)
    return false;
  for (const Load &load : loads)
    if (!sender->send(load.sender, {"bob@example.org"}, load.messages.front()))
      return false;
  sender->quit();
  return scene.waitForDelivery(loads.size(), std::chrono::minutes(2)).size() == loads.size();
}

// What the gateway delivered for one message of the load: the first attachment's name.
std::string deliveredName(Scene &scene, const Load &load) {
  scene.clearInbox();
  auto sender = SmtpSender::connect(scene.smtpPort());
  if (!sender || !sender->send(load.sender, {"bob@example.org"}, load.messages.front()))
    return {};
  sender->quit();
  auto files = scene.waitForDelivery(1, std::chrono::minutes(2));
  if (files.empty())
    return {};
  auto attachments = gwtest::attachmentsOf(postfix_fixture::readFile(files.front()));
  return attachments.empty() ? std::string() : attachments.front().name;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int fail(const std::string &what) {
  std::fprintf(stderr, "gateway_postfix_bench: %s\n", what.c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  int rounds = 3, connections = 8, small = 300, large = 30, threads = 4;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    int value = i + 1 < argc ? std::atoi(argv[++i]) : 0;
    if (option == "--rounds")
      rounds = value;
    else if (option == "--connections")
      connections = value;
    else if (option == "--small")
      small = value;
    else if (option == "--large")
      large = value;
    else if (option == "--threads")
      threads = value;
    else
      rounds = 0; // an unknown option: the usage below
  }
  if (rounds < 1 || connections < 1 || small < 1 || large < 1 || threads < 1) {
    std::fprintf(stderr, "usage: gateway_postfix_bench [--rounds R] [--connections K] "
                         "[--small N] [--large N] [--threads T]\n");
    return 2;
  }

  GatewayLibraryStart();
  postfix_fixture::Paths paths{
      POSTFIX_INSTANCE_SCRIPT, SMTP_HOST, {CDOSYS_MODULE, SEOS_MODULE, PLIM_GATEWAY_MODULE}};
  auto created = Scene::create(paths);
  if (!created)
    return fail(created.detail());
  std::unique_ptr<Scene> scene = std::move(created).value();
  platform::win::setMachineRoot(scene->machineRoot());
  if (FAILED(SetMetabaseProperties(1)))
    return fail("SetMetabaseProperties(1) failed");
  const std::vector<std::pair<std::string, std::string>> settings = {
      {kNodeInternalDomains, "example.com"}, {kNodeProcessingOutbound, "1"},
      {kNodeRulesOutbound, "cexample.org"},  {kNodeDefaultModeOutbound, "n"},
      {kNodeProcessingInbound, "1"},         {kNodeDefaultModeInbound, "d"},
      {kNodeRulesInbound, ""},
  };
  if (FAILED(SaveGatewaySettings(platform::win::computerName(), "1", settings)))
    return fail("the configuration was not saved");

  auto plain = scene->plainSmtpPort();
  if (!plain)
    return fail(plain.detail());
  std::string scratch = scene->machineRoot() + "/bench";
  std::filesystem::create_directories(scratch);
  std::printf("%d SMTP sessions at once, %d sink threads, %d alternated rounds, medians; the "
              "ratio is our throughput over Postfix alone's\n",
              connections, threads, rounds);
  std::printf("%-9s %-10s %10s %14s %14s %7s  %s\n", "size", "direction", "messages",
              "alone msg/s", "gateway msg/s", "ratio", "gateway changed it");
  for (auto [size, count] : {std::pair<size_t, int>{10 * 1024, small}, {1024 * 1024, large}}) {
    // The attachment takes about three quarters of the message once in base64.
    size_t attachment = size * 3 / 4 - 300;
    std::vector<Load> loads = {{"outbound", kOutboundSender, {}, "report.zip"},
                               {"inbound", kInboundSender, {}, "report.txt"}};
    // Sixteen texts in turn: each archive is made by a Python process.
    std::vector<std::string> zips;
    for (int id = 0; id < count; ++id) {
      std::string text = gwtest::randomText(attachment, static_cast<unsigned>(id % 16 + 1));
      std::string subject = "bench " + std::to_string(id);
      loads[0].messages.push_back(gwtest::mimeMessage({{"report.txt", text, "text/plain"}},
                                                      "Alice <alice@example.com>", subject));
      // Inbound archives of the same text: what the outbound side would have sent.
      if (id < 16)
        zips.push_back(gwtest::pythonZip({{"report.txt", text}}, scratch));
      const std::string &zip = zips[static_cast<size_t>(id % 16)];
      if (zip.empty())
        return fail("no archive was made for the inbound mail");
      loads[1].messages.push_back(gwtest::mimeMessage({{"report.zip", zip, "application/zip"}},
                                                      "Carol <carol@example.net>", subject));
    }
    std::vector<std::vector<double>> alone(loads.size()), gateway(loads.size());
    std::vector<std::string> changed(loads.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t l = 0; l < loads.size(); ++l)
        alone[l].push_back(messagesPerSecond(*scene, *plain, loads[l], connections));
      if (!startWarm(*scene, loads, static_cast<unsigned>(threads)))
        return fail("the host did not start or pass its first messages; see " +
                    scene->hostLog());
      for (size_t l = 0; l < loads.size(); ++l) {
        gateway[l].push_back(messagesPerSecond(*scene, scene->smtpPort(), loads[l], connections));
        if (round == rounds - 1)
          changed[l] = deliveredName(*scene, loads[l]);
      }
      if (auto stopped = scene->stopHost(); !stopped || *stopped != 0)
        return fail("the host did not stop cleanly");
    }
    for (size_t l = 0; l < loads.size(); ++l) {
      double baseline = median(alone[l]), ours = median(gateway[l]);
      std::printf("%-9zu %-10s %10d %14.1f %14.1f %7.2f  %s (%s)\n",
                  loads[l].messages.front().size(), loads[l].direction, count, baseline, ours,
                  baseline > 0 ? ours / baseline : 0.0,
                  changed[l] == loads[l].changedName ? "yes" : "NO", changed[l].c_str());
    }
  }
  return 0;
}
