// platform/hosts/smtp_host/tests/smtp_host_link_test.cpp - the front's link to a real worker process
//
// The host's own program runs as the worker. A changed message comes back changed; a
// sink that crashes its worker lets the waiting message go on unchanged, and a new
// worker serves the next one; stopping ends the worker after it released its sinks.
// A stuck call times out alone while its neighbours on the same worker are served; a
// worker that stops reading is replaced, and stop ends even then; what a killed worker
// left in its temp folder is removed, and so are, at the next start, the folders of the
// workers of a front that was killed (only those: live, foreign and linked ones stay).

#include "platform/hosts/smtp_host/smtp_host_link.h"

#include "platform/hosts/smtp_host/tests/host_machine.h"
#include "platform/smtp/mime_message.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

extern char** environ;

namespace {

using namespace platform::hosts::smtp;
using smtp_host_test::bindSink;

class WorkerLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(smtp_host_test::machine().empty());
    smtp_host_test::clearBindings();
  }

  // A call's time-out short enough to see it pass, yet long enough for a fresh worker to
  // start and answer on a loaded machine (sanitizers, parallel tests).
  static constexpr unsigned kShortTimeoutMs = 8000;

  static WorkerLink::Settings settings(unsigned timeoutMs = 60000) {
    WorkerLink::Settings s;
    s.program = SMTP_HOST;
    s.workerArgs = {"--machine-root=" + smtp_host_test::machine(), "--threads=2",
                    std::string("--user=") + smtp_host_test::kWorkerAccount};
    s.timeoutMs = timeoutMs;
    if (::geteuid() == 0) { // the worker drops to the account; its folder must be that account's
      auto account = platform::hosts::smtp::findServiceAccount(smtp_host_test::kWorkerAccount);
      if (account) {
        s.workerUid = account->uid;
        s.workerGid = account->gid;
      }
    }
    s.maxFrame = 64u << 20;
    return s;
  }

  static SinkRequest request(const std::string& file) {
    SinkRequest r;
    r.queueId = "LINKQ";
    r.envelope.sender = "alice@example.com";
    r.envelope.recipients = {"bob@example.org"};
    r.content = smtp_host_test::fixture(file);
    return r;
  }

  // A message carrying `marker` among its headers (what the test sinks' "When" looks for).
  static SinkRequest marked(const std::string& marker, size_t padding = 0) {
    SinkRequest r = request("mixed_base64.eml");
    std::string header = "X-Marker: " + marker + "\r\nX-Padding: " + std::string(padding, 'p') + "\r\n";
    r.content.insert(r.content.begin(), header.begin(), header.end());
    return r;
  }

  static void bindReplace(const std::string& delayMs = "0") {
    bindSink("SmtpTest.ReplaceSink", {{"Index", "1"},
                                      {"NewName", "served.bin"},
                                      {"NewType", "application/octet-stream"},
                                      {"NewContent", "served"},
                                      {"DelayMs", delayMs}},
             200);
  }

  // Runs `link.process(message)` on a thread of its own.
  struct Call {
    std::optional<std::vector<BYTE>> result;
    std::thread thread;
    Call(WorkerLink& link, SinkRequest message)
        : thread([this, &link, m = std::move(message)] { result = link.process(m); }) {}
    ~Call() {
      if (thread.joinable())
        thread.join();
    }
    std::optional<std::vector<BYTE>> get() {
      thread.join();
      return std::move(result);
    }
  };
};

std::string firstAttachmentName(const std::optional<std::vector<BYTE>>& content) {
  if (!content)
    return "<unchanged>";
  auto message = platform::smtp::MimeMessage::parse(*content);
  return message.ok() ? message->attachment(1).fileName() : "<unparsed>";
}

TEST_F(WorkerLinkTest, AChangedMessageComesBack) {
  bindSink("SmtpTest.ReplaceSink", {{"Index", "1"},
                                    {"NewName", "linked.bin"},
                                    {"NewType", "application/octet-stream"},
                                    {"NewContent", "via the worker"}});
  WorkerLink link(settings());
  ASSERT_TRUE(link.start().ok());
  auto changed = link.process(request("mixed_base64.eml"));
  ASSERT_TRUE(changed.has_value());
  auto message = platform::smtp::MimeMessage::parse(*changed);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->attachment(1).fileName(), "linked.bin");
  EXPECT_FALSE(link.process(request("plain.eml")).has_value()) << "nothing to replace";
  link.stop();
  EXPECT_FALSE(link.process(request("mixed_base64.eml")).has_value()) << "stopped: goes on";
}

TEST_F(WorkerLinkTest, ACrashingSinkCostsOnlyItsWorker) {
  bindSink("SmtpTest.FailingSink", {{"Failure", "crash"}, {"When", "Subject: Plain text"}}, 100);
  bindSink("SmtpTest.ReplaceSink", {{"Index", "1"},
                                    {"NewName", "after.bin"},
                                    {"NewType", "application/octet-stream"},
                                    {"NewContent", "served"}},
           200);
  WorkerLink link(settings());
  ASSERT_TRUE(link.start().ok());
  EXPECT_FALSE(link.process(request("plain.eml")).has_value()) << "the crash: goes on unchanged";
  // A new worker comes up and serves the next message.
  std::optional<std::vector<BYTE>> changed;
  for (int i = 0; i < 300 && !changed; ++i) {
    changed = link.process(request("mixed_base64.eml"));
    if (!changed)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(changed.has_value()) << "no worker served after the crash";
  EXPECT_EQ(link.workersStarted(), 2u);
  auto message = platform::smtp::MimeMessage::parse(*changed);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->attachment(1).fileName(), "after.bin");
  link.stop();
}

TEST_F(WorkerLinkTest, AStuckCallCostsOnlyItself) {
  bindSink("SmtpTest.FailingSink", {{"Failure", "hang"}, {"When", "HANG-ME"}}, 100);
  bindReplace("2000");
  WorkerLink link(settings(kShortTimeoutMs));
  ASSERT_TRUE(link.start().ok());
  Call stuck(link, marked("HANG-ME"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // In flight on the same worker when the stuck call times out; served all the same.
  Call neighbour(link, marked("plain"));
  EXPECT_FALSE(stuck.get().has_value()) << "the stuck call goes on unchanged";
  EXPECT_EQ(firstAttachmentName(neighbour.get()), "served.bin");
  EXPECT_EQ(link.workersStarted(), 2u) << "a new worker took over after the time-out";
  Call later(link, marked("plain"));
  EXPECT_EQ(firstAttachmentName(later.get()), "served.bin");
  link.stop();
}

TEST_F(WorkerLinkTest, AWorkerThatStopsReadingIsReplacedAndStopStillEnds) {
  bindSink("SmtpTest.FailingSink", {{"Failure", "stop"}, {"When", "STOP-ME"}}, 100);
  bindReplace();
  WorkerLink link(settings(kShortTimeoutMs));
  ASSERT_TRUE(link.start().ok());
  {
    Call stopper(link, marked("STOP-ME"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Larger than the socket holds: handing it over cannot finish.
    Call large(link, marked("plain", 4u << 20));
    EXPECT_FALSE(stopper.get().has_value());
    EXPECT_FALSE(large.get().has_value());
  }
  EXPECT_EQ(firstAttachmentName(link.process(marked("plain"))), "served.bin")
      << "the new worker serves";
  unsigned before = link.workersStarted();
  EXPECT_GE(before, 2u);

  // The new worker stops too, with a message hanging in the hand-over; stop ends it all.
  WorkerLink patient(settings(600000));
  ASSERT_TRUE(patient.start().ok());
  Call stopper(patient, marked("STOP-ME"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Call large(patient, marked("plain", 4u << 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  patient.stop();
  EXPECT_FALSE(stopper.get().has_value());
  EXPECT_FALSE(large.get().has_value());
  link.stop();
}

TEST_F(WorkerLinkTest, WhatAKilledWorkerLeftIsRemoved) {
  bindSink("SmtpTest.FailingSink", {{"Failure", "hang"}, {"When", "KILL-ME"}, {"TempFile", "1"}},
           100);
  bindReplace();
  WorkerLink link(settings());
  ASSERT_TRUE(link.start().ok());
  Call held(link, marked("KILL-ME"));
  namespace fs = std::filesystem;
  fs::path temp = fs::path(smtp_host_test::machine()) / "temp";
  // The sink's folder: <temp>/smtp-worker.XXXXXX/held.XXXXXX/pid.
  fs::path workerFolder, pidFile;
  for (int i = 0; i < 500 && pidFile.empty(); ++i) {
    std::error_code ignored;
    for (const auto& folder : fs::directory_iterator(temp, ignored))
      for (const auto& inner : fs::directory_iterator(folder.path(), ignored))
        if (fs::exists(inner.path() / "pid") && fs::file_size(inner.path() / "pid", ignored) > 0) {
          workerFolder = folder.path();
          pidFile = inner.path() / "pid";
        }
    if (pidFile.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(pidFile.empty()) << "the sink left no folder";
  EXPECT_EQ(workerFolder.filename().string().rfind("smtp-worker.", 0), 0u) << workerFolder;
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_FALSE(held.get().has_value());
  for (int i = 0; i < 500 && fs::exists(workerFolder); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(workerFolder)) << "the killed worker's folder stays";
  link.stop();
}

// True when no process holds the folder open and locked, as a front and its worker do.
bool nobodyHolds(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::vector<std::filesystem::path> workerFolders(const std::filesystem::path& temp) {
  std::vector<std::filesystem::path> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(temp, ignored))
    if (entry.path().filename().string().starts_with("smtp-worker.") &&
        !std::filesystem::is_symlink(entry.symlink_status()))
      found.push_back(entry.path());
  return found;
}

TEST_F(WorkerLinkTest, AStartRemovesTheFoldersOfAKilledFrontsWorkers) {
  bindReplace();
  namespace fs = std::filesystem;
  const fs::path temp = fs::path(smtp_host_test::machine()) / "temp";
  ASSERT_TRUE(workerFolders(temp).empty()) << "an earlier test left a worker's folder";

  // The front itself, as the service runs it, killed once its worker is up.
  std::vector<std::string> args = {SMTP_HOST, "run", "--socket",
                                   "unix:" + (temp / "front.sock").string(), "--machine-root",
                                   smtp_host_test::machine()};
  if (::geteuid() == 0)
    args.insert(args.end(), {"--user", smtp_host_test::kWorkerAccount});
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t front = -1;
  ASSERT_EQ(::posix_spawn(&front, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  std::vector<fs::path> left;
  for (int i = 0; i < 1000 && left.empty(); ++i) {
    left = workerFolders(temp);
    if (left.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(front, SIGKILL);
  ::waitpid(front, nullptr, 0);
  ASSERT_EQ(left.size(), 1u) << "the front started no worker";
  const fs::path dead = left.front();
  for (int i = 0; i < 1000 && !nobodyHolds(dead); ++i) // its worker sees the link close
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(nobodyHolds(dead)) << "the killed front's worker does not end";
  ASSERT_TRUE(fs::exists(dead));

  // Besides it: a live worker's folder, and what is not a worker's folder of ours.
  WorkerLink live(settings());
  ASSERT_TRUE(live.start().ok());
  std::vector<fs::path> liveFolders = workerFolders(temp);
  std::erase(liveFolders, dead);
  ASSERT_EQ(liveFolders.size(), 1u);
  const fs::path outside = temp / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "kept") << "kept";
  fs::create_directory_symlink(outside, temp / "smtp-worker.linked");
  fs::create_directory(temp / "smtp-other.dead");
  const fs::path foreign = temp / "smtp-worker.foreign";
  fs::create_directory(foreign);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  }

  WorkerLink next(settings());
  ASSERT_TRUE(next.start().ok());
  EXPECT_FALSE(fs::exists(dead)) << "the killed front's worker's folder stays";
  struct Kept {
    fs::path path;
    const char* what;
  } kept[] = {
      {liveFolders.front(), "a live worker's folder"},
      {temp / "smtp-worker.linked", "a link named like a worker's folder"},
      {outside / "kept", "what such a link leads to"},
      {temp / "smtp-other.dead", "a folder of another name"},
  };
  for (const Kept& k : kept)
    EXPECT_TRUE(fs::exists(fs::symlink_status(k.path))) << k.what << " was removed";
  if (asRoot) {
    EXPECT_TRUE(fs::exists(foreign)) << "another account's folder was removed";
  }
  next.stop();
  live.stop();
  std::error_code ignored;
  for (const fs::path& p : {temp / "smtp-worker.linked", temp / "smtp-other.dead", foreign, outside,
                            temp / "front.sock"})
    fs::remove_all(p, ignored);
}

} // namespace
