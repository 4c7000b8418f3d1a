// resources/sfx/tests/stub_wine_test.cpp - the stub's Windows build run under Wine
//
// The Windows code of stub.c (message boxes, temp folder, exclusive create, free space,
// ShellExecute) runs here under Debian's wine64 on a virtual display (Xvfb). Each
// question the stub asks is read from Wine's message-box trace and answered by a key
// press sent with xdotool; the extracted bytes are compared with the member's, and
// hostile archives must be refused with nothing written.
// One Wine prefix and one display serve the whole program run: making a prefix is the
// slow part. Every wait is bounded; whatever is still running at the end is killed.

#include "platform/zipkit/testing/run_tool.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
namespace zk = platform::zipkit;
using platform::zipkit::testing::haveTool;
using platform::zipkit::testing::pythonProgram;
using platform::zipkit::testing::readFileBytes;
using platform::zipkit::testing::runTool;
using platform::zipkit::testing::writeFileBytes;
using Clock = std::chrono::steady_clock;

constexpr const char kWine[] = "/usr/lib/wine/wine64";
constexpr const char kWineServer[] = "/usr/lib/wine/wineserver64";
constexpr const char kCaption[] = "Self-extracting file";
constexpr const char kTraceMark[] = "MSGBOX_OnInit L\"";

constexpr const char kKeepQuestion[] = "Do you want to keep the file '";
constexpr const char kRunQuestion[] = "do you want to run this command now?";
constexpr const char kFailed[] = "Failed to decompress the file data from this program";
constexpr const char kTooLarge[] = "is larger than this program extracts";

// A program started in the background with its output in a file; killed (with its
// process group) when still running at the end.
class Background {
public:
  Background() = default;
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;
  ~Background() { stop(); }

  // Starts argv with `environment` as its whole environment; standard output and error
  // go to `logPath`, and `extraFd` (when not -1) is passed on as descriptor 3.
  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
             const std::string &logPath, int extraFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (extraFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char *> args, env;
    for (const std::string &arg : argv) {
      args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    for (const std::string &entry : environment) {
      env.push_back(const_cast<char *>(entry.c_str()));
    }
    env.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
      pid_ = -1;
    }
    return pid_ > 0;
  }

  // The exit status once the program has ended within `limit`; -1 when it has not.
  int waitExit(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (pid_ > 0 && Clock::now() < deadline) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
};

// The display and the Wine prefix of the program run.
class WineSession {
public:
  bool ready() const { return ready_; }
  const std::string &failure() const { return failure_; }
  const std::string &root() const { return root_; }
  std::string prefix() const { return root_ + "/prefix"; }
  const std::vector<std::string> &environment() const { return environment_; }

  void start() {
    std::string pattern = (fs::temp_directory_path() / "sfx-wine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      failure_ = "no temp folder";
      return;
    }
    root_ = pattern;
    if (!startDisplay()) {
      return;
    }
    for (char **e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("PATH=", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
          entry.rfind("USER=", 0) == 0) {
        environment_.push_back(entry);
      }
    }
    environment_.push_back("DISPLAY=:" + display_);
    environment_.push_back("WINEPREFIX=" + prefix());
    environment_.push_back("WINEARCH=win64");
    // No Mono or Gecko: their download prompt would wait for a user forever.
    environment_.push_back("WINEDLLOVERRIDES=mscoree,mshtml=");
    // The message-box trace tells which question is on the screen.
    environment_.push_back("WINEDEBUG=-all,+msgbox");
    // One server, ours, kept alive between the runs, so that each starts in moments.
    if (!server_.start({kWineServer, "-f", "-p"}, environment_, root_ + "/wineserver.log")) {
      failure_ = "wineserver did not start";
      return;
    }
    if (wine({kWine, "wineboot", "-i"}, 300) != 0) {
      failure_ = "the Wine prefix could not be made: " + lastOutput_;
      return;
    }
    // A fresh 64-bit prefix lacks the type of text files: the viewer is Notepad.
    if (wine({kWine, "reg", "add", "HKCR\\.txt", "/ve", "/d", "txtfile", "/f"}, 60) != 0) {
      failure_ = "registering .txt failed: " + lastOutput_;
      return;
    }
    ready_ = true;
  }

  void stop() {
    if (!environment_.empty()) {
      wine({kWineServer, "-k"}, 30);
    }
    server_.stop();
    display_process_.stop();
    if (!root_.empty()) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
    }
  }

  // Runs a Wine command to its end within `seconds`; its exit status (-1 on time-out).
  // Its output goes to a file: the helper processes Wine starts keep what they inherit
  // open for as long as the server lives, so a pipe would never close.
  int wine(const std::vector<std::string> &argv, int seconds) {
    std::string log = root_ + "/wine-command.log";
    Background command;
    if (!command.start(argv, environment_, log)) {
      return -1;
    }
    int status = command.waitExit(std::chrono::seconds(seconds));
    lastOutput_ = readFileBytes(log).substr(0, 2000);
    return status;
  }

  // Top-level windows whose name matches `name` (xdotool, bounded).
  std::vector<std::string> windows(const std::string &name) {
    auto result = runTool({"timeout", "10", "xdotool", "search", "--name", name}, {}, environment_);
    std::vector<std::string> ids;
    std::size_t at = 0;
    while (at < result.output.size()) {
      std::size_t end = result.output.find('\n', at);
      std::string line = result.output.substr(at, end == std::string::npos ? end : end - at);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        ids.push_back(line);
      }
      at = end == std::string::npos ? result.output.size() : end + 1;
    }
    return ids;
  }

  // Wine gives keys to its foreground window, not to the X window named; the viewer the
  // stub opens takes that over and covers the box, so the box is raised and clicked first.
  bool press(const std::string &window, const std::string &key) {
    runTool({"timeout", "10", "xdotool", "windowraise", window, "mousemove", "--window", window,
             "12", "12", "click", "1"},
            {}, environment_);
    return runTool({"timeout", "10", "xdotool", "key", "--window", window, key}, {}, environment_)
               .exitCode == 0;
  }

private:
  bool startDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      failure_ = "no pipe";
      return false;
    }
    // Xvfb picks a free display and writes its number to descriptor 3.
    bool started = display_process_.start(
        {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, {},
        root_ + "/xvfb.log", fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (started && Clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (::poll(&wait, 1, 200) > 0) {
        char buffer[32];
        ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
          break;
        }
        number.append(buffer, static_cast<std::size_t>(got));
      }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      failure_ = "Xvfb did not start: " + readFileBytes(root_ + "/xvfb.log");
      return false;
    }
    display_ = number.substr(0, number.find('\n'));
    return true;
  }

  bool ready_ = false;
  std::string failure_;
  std::string root_;
  std::string display_;
  std::string lastOutput_;
  Background display_process_;
  Background server_;
  std::vector<std::string> environment_;
};

WineSession *session = nullptr;

// One question of a run: the text it must hold and the key that answers it.
struct Step {
  const char *question;
  const char *key; // "y", "n" or "Return" (an OK box)
};

class StubUnderWine : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    session = new WineSession;
    session->start();
  }
  static void TearDownTestSuite() {
    session->stop();
    delete session;
    session = nullptr;
  }

  void SetUp() override {
    for (const char *tool : {"/usr/bin/Xvfb", kWine, kWineServer}) {
      ASSERT_TRUE(fs::exists(tool)) << tool << " is a declared dependency";
    }
    ASSERT_TRUE(haveTool("xdotool")) << "xdotool is a declared dependency";
    ASSERT_TRUE(session->ready()) << session->failure();
    ASSERT_TRUE(zk::zipProcessInit(nullptr));
    work_ = session->root() + "/work";
    fs::remove_all(work_);
    fs::create_directory(work_);
    temp_ = tempFolder();
    ASSERT_FALSE(temp_.empty()) << "no temp folder in the prefix";
    fs::remove_all(temp_);
    fs::create_directories(temp_);
  }
  // The Windows temp folder of the prefix's user.
  std::string tempFolder() const {
    fs::path users = fs::path(session->prefix()) / "drive_c" / "users";
    for (const char *user : {"root", "nobody"}) {
      for (const char *temp : {"Temp", "AppData/Local/Temp"}) {
        if (fs::exists(users / user / temp)) {
          return (users / user / temp).string();
        }
      }
    }
    return {};
  }

  // The host path of a Windows path inside the prefix ("C:\users\...").
  std::string hostPath(std::string windowsPath) const {
    if (windowsPath.size() < 3 || windowsPath[1] != ':') {
      return {};
    }
    std::string rest = windowsPath.substr(3);
    for (char &c : rest) {
      if (c == '\\') {
        c = '/';
      }
    }
    return session->prefix() + "/drive_c/" + rest;
  }

  // The Windows self-extractor: the stub, then the archive.
  std::string program(const std::string &archive) {
    std::string path = work_ + "/attachment.exe";
    writeFileBytes(path, readFileBytes(SFX_WIN64_STUB) + archive);
    return path;
  }

  std::string kitZip(const std::string &member, const std::string &data, int level = 5) {
    writeFileBytes(work_ + "/source", data);
    zk::ZipOptions options;
    options.level = level;
    EXPECT_EQ(zk::zipFile(work_ + "/member.zip", work_ + "/source", member, options), zk::kKitOk);
    return readFileBytes(work_ + "/member.zip");
  }

  // The texts of the message boxes shown so far in the run whose log is `log`, with
  // Wine's escapes undone.
  static std::vector<std::string> questions(const std::string &log) {
    std::string text = readFileBytes(log);
    std::vector<std::string> found;
    for (std::size_t at = text.find(kTraceMark); at != std::string::npos;
         at = text.find(kTraceMark, at + 1)) {
      std::size_t start = at + sizeof kTraceMark - 1;
      std::size_t end = text.find("\"\n", start);
      if (end == std::string::npos) {
        break; // the line is still being written
      }
      std::string question;
      for (std::size_t i = start; i < end; ++i) {
        if (text[i] == '\\' && i + 1 < end) {
          ++i;
        }
        question += text[i];
      }
      found.push_back(question);
    }
    return found;
  }

  // Runs `path` under Wine, answering each step's question in turn; the exit status,
  // and in `shown` the texts of the questions asked.
  int runAnswering(const std::string &path, const std::vector<Step> &steps,
                   std::vector<std::string> *shown) {
    std::string log = work_ + "/wine.log";
    Background run;
    EXPECT_TRUE(run.start({kWine, path}, session->environment(), log));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].question);
      auto deadline = Clock::now() + std::chrono::seconds(60);
      std::vector<std::string> asked;
      std::vector<std::string> boxes;
      while (Clock::now() < deadline) {
        asked = questions(log);
        if (asked.size() > i && !(boxes = session->windows(kCaption)).empty()) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (asked.size() <= i || boxes.empty()) {
        ADD_FAILURE() << "question " << i + 1 << " never showed: " << readFileBytes(log);
        return -1;
      }
      shown->push_back(asked[i]);
      EXPECT_NE(asked[i].find(steps[i].question), std::string::npos) << asked[i];
      // One box is up at a time; the key goes to it. On a busy machine a box can show
      // before it takes keys, so the key is pressed again while the same box stays.
      EXPECT_TRUE(session->press(boxes.back(), steps[i].key));
      // The next question (or the end) comes only after this box has gone.
      auto gone = Clock::now() + std::chrono::seconds(60);
      auto pressAgain = Clock::now() + std::chrono::seconds(5);
      std::vector<std::string> still;
      while (Clock::now() < gone && !(still = session->windows(kCaption)).empty() &&
             questions(log).size() == i + 1) {
        if (Clock::now() >= pressAgain && still.back() == boxes.back()) {
          session->press(still.back(), steps[i].key);
          pressAgain = Clock::now() + std::chrono::seconds(5);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    int status = run.waitExit(std::chrono::seconds(120));
    EXPECT_NE(status, -1) << "the stub did not end: " << readFileBytes(log);
    EXPECT_EQ(questions(log).size(), steps.size()) << readFileBytes(log);
    return status;
  }

  // Everything under the prefix's temp folder.
  std::vector<std::string> tempEntries() const {
    std::vector<std::string> entries;
    for (const auto &e : fs::recursive_directory_iterator(temp_)) {
      entries.push_back(e.path().string());
    }
    return entries;
  }

  // The path quoted in a question ('...').
  static std::string quotedPath(const std::string &question) {
    std::size_t open = question.find('\'');
    std::size_t close = question.find('\'', open + 1);
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : question.substr(open + 1, close - open - 1);
  }

  std::string work_;
  std::string temp_;
};

TEST_F(StubUnderWine, DocumentOpensInItsViewerAndIsKept) {
  std::mt19937 engine(21);
  std::string data(300000, '\0');
  for (char &c : data) {
    c = "abcdefgh \r\n"[engine() % 11];
  }
  std::vector<std::string> shown;
  int status =
      runAnswering(program(kitZip("docs/report.txt", data)), {{kKeepQuestion, "y"}}, &shown);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(shown.size(), 1u);
  std::string file = hostPath(quotedPath(shown[0]));
  EXPECT_EQ(fs::path(file).filename(), "report.txt");
  EXPECT_EQ(fs::path(file).parent_path().parent_path(), fs::path(temp_)) << file;
  EXPECT_TRUE(readFileBytes(file) == data) << "extracted bytes differ: " << file;
  // ShellExecute opened it with the registered viewer; a first Notepad under Wine on a
  // busy machine can take well over half a minute to map its window.
  auto deadline = Clock::now() + std::chrono::seconds(90);
  while (session->windows("report.txt - Notepad").empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(session->windows("report.txt - Notepad").empty()) << "Notepad did not open it";
}

TEST_F(StubUnderWine, ProgramsAreAskedAboutAndRemovedWhenNotKept) {
  struct Case {
    const char *member;
    const char *stored; // as Windows stores the name
  };
  const Case cases[] = {{"setup.exe.", "setup.exe"}, {"link.url", "link.url"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.member);
    std::vector<std::string> shown;
    int status = runAnswering(program(kitZip(c.member, "MZ not really a program")),
                              {{kRunQuestion, "n"}, {kKeepQuestion, "n"}}, &shown);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(fs::path(hostPath(quotedPath(shown[0]))).filename(), c.stored) << shown[0];
    EXPECT_TRUE(tempEntries().empty()) << "temp files remain";
  }
}

TEST_F(StubUnderWine, HostileArchivesAreRefusedAndLeaveNothing) {
  ASSERT_FALSE(pythonProgram().empty()) << "python3 is a declared dependency";
  constexpr const char *kMake = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr(sys.argv[2], 'hostile')
)PY";
  struct Case {
    const char *label;
    std::string archive;
    const char *text;
  };
  std::vector<Case> cases;
  for (const char *name : {"../evil.txt", "..\\evil.txt", "C:/evil.txt"}) {
    auto made = runTool({pythonProgram(), "-c", kMake, work_ + "/crafted.zip", name});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    cases.push_back({name, readFileBytes(work_ + "/crafted.zip"), kFailed});
  }
  cases.push_back({"bomb", kitZip("zeros.txt", std::string(20u << 20, '\0'), 9), kTooLarge});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> shown;
    EXPECT_EQ(runAnswering(program(c.archive), {{c.text, "Return"}}, &shown), 1);
    EXPECT_TRUE(tempEntries().empty()) << "temp files remain";
    for (const auto &e : fs::recursive_directory_iterator(session->prefix() + "/drive_c/users")) {
      EXPECT_NE(e.path().filename(), "evil.txt") << e.path();
    }
    EXPECT_FALSE(fs::exists(session->prefix() + "/drive_c/evil.txt"));
    EXPECT_FALSE(fs::exists(work_ + "/evil.txt"));
  }
}

} // namespace
