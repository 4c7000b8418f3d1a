// clientext/bench/send_bench.cpp - time the extension adds to a send, against the ZIP layer
//
// alice sends bob one attachment of 1 MB, then one of 10 MB, through the mail-client host
// on a private machine: once with the extension linked in (the file captured on insertion
// and compressed on send) and once without it (the client stores the file as it is). The
// figure is the time the extension adds to the send (with minus without); the baseline
// is zipping the same file with the ZIP layer alone, in the same run. Median of five runs
// each, runs alternated. Every compressed send is checked: bob's attachment must be the
// archive with the marks, else the figure is marked failed. The ratio is our added time
// over the baseline's time.
// Not a test: run it by hand (build/clientext/clientext_send_bench).

#include "clientext/ExtEntry.h"

#include "clientext/ClientExtApp.h"
#include "clientext/tests/stored_mail.h"

#include "common/ZipCommandBlock.h"

#include "platform/hosts/mail_client/mail_client_host.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/tests/process_test_support.h"
#include "platform/zipkit/zipkit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::hosts::mail_client::LoadedExtension;
using platform::hosts::mail_client::MailClientHost;

constexpr int kRuns = 5;

// Text-like content: words from a small vocabulary in a random order.
void writeInput(const fs::path &path, size_t size) {
  static const char *kWords[] = {"quarterly", "report", "figures",  "revenue", "the",  "of",
                                 "and",       "growth", "customer", "region",  "2026", "total"};
  std::mt19937 random(42);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += kWords[random() % 12];
    text += random() % 9 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  std::ofstream(path, std::ios::binary) << text;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One send of `file` from alice to bob; its time, or -1 when it failed.
double timeSend(const fs::path &file, bool withExtension) {
  std::ostringstream report;
  MailClientHost host({}, report);
  if (withExtension) {
    LoadedExtension linked;
    linked.entry.valueName = "Plim Compression";
    linked.create = &ExchEntryPoint;
    host.addLinkedExtension(linked);
  }
  if (FAILED(host.logon("bob")) || FAILED(host.logon("alice")))
    return -1;
  auto start = Clock::now();
  if (FAILED(host.compose("Figures")) || FAILED(host.addRecipient("bob")) ||
      FAILED(host.insertFile(file.string())) || FAILED(host.send()))
    return -1;
  return seconds(Clock::now() - start);
}

// Whether bob's newest message holds the archive with the marks.
bool lastSendWasCompressed() {
  stored_mail::Mailbox bob("bob");
  auto messages = bob.messages();
  if (messages.empty())
    return false;
  auto attachments = bob.attachments(messages.back().get());
  return attachments.size() == 1 && attachments[0].compressed == 1 &&
         attachments[0].data.rfind("PK", 0) == 0;
}

double timeZipLayer(const fs::path &file, const fs::path &archive) {
  platform::zipkit::ZipOptions options;
  InitZipCommand(options);
  fs::remove(archive);
  auto start = Clock::now();
  int code =
      platform::zipkit::zipFile(archive.string(), file.string(), file.filename().string(), options);
  double took = seconds(Clock::now() - start);
  return code == platform::zipkit::kKitOk ? took : -1;
}

} // namespace

int main() {
  platform::win::testing::TempMachine machine;
  MAPIInitialize(nullptr);
  stored_mail::buildServerWithUsers({"alice", "bob"});
  platform::zipkit::zipProcessInit(nullptr);
  fs::path dir = machine.root();
  std::printf("%-8s %14s %14s %14s %14s %8s\n", "size", "send plain s", "send ext s", "added s",
              "zip layer s", "ratio");
  for (size_t megabytes : {1, 10}) {
    fs::path file = dir / ("figures" + std::to_string(megabytes) + ".txt");
    writeInput(file, megabytes * 1024 * 1024);
    std::vector<double> plain, extension, zip;
    bool checked = true;
    for (int run = 0; run < kRuns; ++run) {
      plain.push_back(timeSend(file, false));
      extension.push_back(timeSend(file, true));
      checked = checked && lastSendWasCompressed();
      zip.push_back(timeZipLayer(file, dir / "baseline.zip"));
    }
    bool failed = !checked || std::min({*std::min_element(plain.begin(), plain.end()),
                                        *std::min_element(extension.begin(), extension.end()),
                                        *std::min_element(zip.begin(), zip.end())}) < 0;
    double added = median(extension) - median(plain);
    double baseline = median(zip);
    std::printf("%-8s %14.4f %14.4f %14.4f %14.4f %8.2f%s\n",
                (std::to_string(megabytes) + " MB").c_str(), median(plain), median(extension),
                added, baseline, baseline > 0 ? added / baseline : 0.0,
                failed ? "  FAILED: a send or its check failed" : "");
  }
  MAPIUninitialize();
  return 0;
}
