// common/tests/ExecutionTrace_test.cpp - line shapes, modes, per-thread traces, merges

#include "common/ExecutionTrace.h"

#include "common/FunctionTrace.h"
#include "common/TraceTimer.h"
#include "platform/base/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/app.h"
#include "platform/win/machine_root.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the execution trace, from the shape of single lines up to the merging of several traces.
// Most tests point the main trace at a file in a temporary folder, write through the free
// functions and read the file back as text; a clock set by hand keeps the time stamps constant,
// and recorders stand in for message boxes and the debugger. Threads and objects can have a trace
// file of their own, whose text moves into the main file when that trace ends. The main trace is
// shared by the tests, so each one leaves it in mode none.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// 2026-12-15 03:04:05 UTC, monotonic 123.456789 s.
constexpr std::int64_t kUnixTime = 1797303845;

class TraceTest : public ::testing::Test {
protected:
  // Sets UTC because the stamps are in local time: with another zone 03:04:05 would read
  // differently.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    clock_.setUnixTime(kUnixTime);
    clock_.setMonotonicNanoseconds(123456789000ull);
    platform::setClock(&clock_);
    platform::win::setUserInterface(&boxes_);
    platform::win::setDebugOutputSink(&debug_);
    SetTraceBuild(TraceBuild::Newer);
    auto dir = platform::win::TempDirectory::create(fs::temp_directory_path().string(), "trace");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    file_ = dir_.path() + "/trace.log";
  }
  // The trace is switched off first, while clock and sinks are still there; then the raw pointers
  // to members are withdrawn before those members are destroyed.
  void TearDown() override {
    SetTraceMode("none", 3, "");
    platform::win::setDebugOutputSink(nullptr);
    platform::win::setUserInterface(nullptr);
    platform::setClock(nullptr);
  }

  platform::ManualClock clock_;
  platform::win::MessageBoxRecorder boxes_;
  platform::win::DebugOutputRecorder debug_;
  platform::win::TempDirectory dir_;
  std::string file_;
};

// The trace level picks the prefix: nothing at 1, day and time at 2 and 3, microseconds as well at
// 4. The line level sets the indent, two spaces each, after one space that closes the prefix; so
// level 3 gives seven spaces. Lines above the trace level are dropped, and level 0 goes out bare
// at trace levels 0 and 5 alike.
TEST_F(TraceTest, LineShapes) {
  struct Case {
    int traceLevel;
    int lineLevel;
    const char* want; // empty: nothing written
  } cases[] = {
      {1, 1, "  msg"},
      {1, 2, ""},
      {2, 1, "15 03:04:05   msg"},
      {2, 2, "15 03:04:05     msg"},
      {3, 1, "15 03:04:05   msg"},
      {3, 3, "15 03:04:05       msg"},
      {3, 4, ""},
      {4, 1, "15 03:04:05 456789   msg"},
      {4, 4, "15 03:04:05 456789         msg"},
      {5, 0, "msg"},
      {0, 0, "msg"},
      {0, 1, ""},
  };
  for (const Case& c : cases) {
    SetTraceMode("flushed", c.traceLevel, file_.c_str());
    // Opening and announcing already wrote lines, so only growth after this count belongs to the
    // message.
    size_t before = readLines(file_).size();
    Trace(c.lineLevel, "%s", "msg");
    std::vector<std::string> lines = readLines(file_);
    std::string got = lines.size() > before ? lines.back() : "";
    EXPECT_EQ(got, c.want) << "trace level " << c.traceLevel << ", line level " << c.lineLevel;
    SetTraceMode("none", 3, "");
  }
}

TEST_F(TraceTest, LongMessageIsCutAt398) {
  SetTraceMode("flushed", 3, file_.c_str());
  std::string big(1000, 'y');
  // The prefix of 14 characters counts too, so 384 of the 1000 letters are left.
  Trace(1, "%s", big.c_str());
  std::string content = readFile(file_);
  // The search starts before the final newline and finds the one ahead of the last line; the
  // difference is that line with its newline.
  size_t lastLine = content.rfind('\n', content.size() - 2) + 1;
  EXPECT_EQ(content.size() - lastLine, 399u) << "398 characters and the newline";
  EXPECT_EQ(content.back(), '\n');
}

TEST_F(TraceTest, DeepLevelsStayInsideTheLine) {
  SetTraceMode("flushed", 400, file_.c_str());
  // Two spaces a level would make an indent of 600, more than a line holds; the indent is cut with
  // the line at 398 characters.
  Trace(300, "%s", "deep");
  std::vector<std::string> lines = readLines(file_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().size(), 398u);
}

TEST_F(TraceTest, SetModeAnnouncesAndKeepsFileOnSameMode) {
  SetTraceMode("flushed", 3, file_.c_str());
  std::vector<std::string> lines = readLines(file_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Trace opened Tue Dec 15 03:04:05 2026");
  EXPECT_EQ(lines[1], " ");
  EXPECT_EQ(lines.back(), "  Change trace level to 3") << "level 1 while announcing: no prefix";
  Trace(1, "kept");
  std::string before = readFile(file_);
  GetMainTrace()->SetMode(kTraceModeFlushed);
  EXPECT_EQ(readFile(file_), before) << "same mode: neither reopened nor truncated";

  // none -> file truncates and writes the header again.
  SetTraceMode("none", 3, file_.c_str());
  SetTraceMode("file", 3, file_.c_str());
  lines = readLines(file_);
  EXPECT_EQ(lines[0], "Trace opened Tue Dec 15 03:04:05 2026");
  EXPECT_EQ(readFile(file_).find("kept"), std::string::npos);
}

// The same mode on a new file name moves the trace to the new file, in both file modes.
TEST_F(TraceTest, SameModeOnANewFileSwitchesFiles) {
  for (const char* mode : {"file", "flushed"}) {
    SCOPED_TRACE(mode);
    std::string second = dir_.path() + "/second_" + mode + ".log";
    SetTraceMode(mode, 3, file_.c_str());
    Trace(1, "into the first");
    SetTraceMode(mode, 3, second.c_str());
    Trace(1, "into the second");
    SetTraceMode("none", 3, "");
    std::string first = readFile(file_);
    std::string next = readFile(second);
    EXPECT_NE(first.find("into the first"), std::string::npos);
    EXPECT_EQ(first.find("into the second"), std::string::npos) << first;
    EXPECT_EQ(next.rfind("Trace opened ", 0), 0u) << "the new file is announced: " << next;
    EXPECT_NE(next.find("into the second"), std::string::npos) << next;
  }
}

TEST_F(TraceTest, UnwritablePathFallsBackToDebugger) {
  std::string bad = dir_.path() + "/missing/folder/trace.log";
  SetTraceMode("file", 3, bad.c_str());
  EXPECT_EQ(GetMainTrace()->GetMode(), kTraceModeDebugger);
  EXPECT_NE(debug_.joined().find("*** Cannot open log file " + bad + " ***"), std::string::npos);
  Trace(1, "to the debugger");
  EXPECT_NE(debug_.joined().find("to the debugger\n"), std::string::npos);
}

TEST_F(TraceTest, TraceFileIsPrivateAndNeverFollowsALink) {
  fs::path target = fs::path(dir_.path()) / "elsewhere";
  // The link points to a name that does not exist yet; opening through it would create that name,
  // which the check on target would show.
  fs::create_symlink(target, file_);
  SetTraceMode("flushed", 3, file_.c_str());
  EXPECT_EQ(GetMainTrace()->GetMode(), kTraceModeDebugger);
  EXPECT_FALSE(fs::exists(target));
  fs::remove(file_);
  SetTraceMode("none", 3, "");
  SetTraceMode("flushed", 3, file_.c_str());
  auto perms = fs::status(file_).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// The icon depends on where the word stands, in upper or lower case: at the start or at index 9.
// "Zip file " is nine characters, so the third text matches, and the extra space in the fourth
// moves the word to index 10.
TEST_F(TraceTest, LevelZeroShowsABoxWhateverTheMode) {
  struct Case {
    const char* text;
    UINT icon;
  } cases[] = {
      {"Warning: disk almost full", MB_ICONWARNING},
      {"WARNING", MB_ICONWARNING},
      {"Zip file warning: bad", MB_ICONWARNING}, // "warning" from the tenth character
      {"Zip file  warning", MB_ICONINFORMATION},
      {"All done", MB_ICONINFORMATION},
      {"warn", MB_ICONINFORMATION},
  };
  for (const Case& c : cases) {
    boxes_.clear();
    Trace(0, "%s", c.text);
    std::vector<platform::win::MessageBoxRecorder::Box> shown = boxes_.boxes();
    ASSERT_EQ(shown.size(), 1u) << c.text;
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].caption, "Qarv Systems");
    EXPECT_EQ(shown[0].type & MB_ICONMASK, c.icon) << c.text;
    EXPECT_NE(shown[0].type & MB_TASKMODAL, 0u);
    EXPECT_NE(shown[0].type & MB_TOPMOST, 0u);
  }
}

// With no interface and no user on the thread a box could wait for ever; the text goes to the file
// instead, without a prefix as for level 0. That join returns is the proof that nothing blocked.
TEST_F(TraceTest, LevelZeroWithoutAUserIsTracedAndNeverBlocks) {
  platform::win::setUserInterface(nullptr);
  SetTraceMode("flushed", 3, file_.c_str());
  std::atomic<bool> done{false};
  std::thread service([&] {
    platform::win::setThreadHasUser(false);
    Trace(0, "%s", "Service cannot reach its share");
    done = true;
  });
  service.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(readLines(file_).back(), "Service cannot reach its share");
}

// The thread's file takes the main file's name with the thread name added before the extension.
// TraceEndThread copies it into the main file and deletes it, and later lines of the same thread
// go straight to the main trace.
TEST_F(TraceTest, PerThreadTraceIsMergedOnceAndDeleted) {
  SetTraceMode("flushed", 3, file_.c_str());
  std::string threadFile = dir_.path() + "/trace_Run.log";
  std::thread worker([&] {
    TraceStartThread("Run");
    Trace(1, "inside run");
    EXPECT_TRUE(fs::exists(threadFile));
    TraceEndThread();
    Trace(1, "after run");
  });
  worker.join();
  EXPECT_FALSE(fs::exists(threadFile));
  std::string content = readFile(file_);
  std::regex once("START trace for ID 0x[0-9a-f]+\\n[^\\n]*@Run  inside run\\n");
  EXPECT_TRUE(std::regex_search(content, once)) << content;
  EXPECT_EQ(content.find("inside run"), content.rfind("inside run")) << "merged exactly once";
  EXPECT_GT(content.find("after run"), content.find("inside run"));
}

// Starting a second trace on the same thread ends the first, so one TraceEndThread is enough and
// the texts keep their order.
TEST_F(TraceTest, ReplacedThreadTraceIsMergedFirst) {
  SetTraceMode("flushed", 3, file_.c_str());
  std::thread worker([] {
    TraceStartThread("First");
    Trace(1, "first line");
    TraceStartThread("Second");
    Trace(1, "second line");
    TraceEndThread();
  });
  worker.join();
  std::string content = readFile(file_);
  size_t first = content.find("first line");
  size_t second = content.find("second line");
  ASSERT_NE(first, std::string::npos) << "the replaced trace is not lost";
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_FALSE(fs::exists(dir_.path() + "/trace_First.log"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/trace_Second.log"));
}

TEST_F(TraceTest, EndThreadWithoutOwnTraceDoesNothing) {
  SetTraceMode("flushed", 3, file_.c_str());
  std::string before = readFile(file_);
  TraceEndThread();
  TraceDetachThread();
  EXPECT_EQ(readFile(file_), before);
}

// A key keeps its trace file until two things have happened: TraceEndObject was called and the
// last attached thread has detached. Here the end comes first, the thread writes once more, and
// only its detaching merges and deletes the file. The address of a local variable serves as the
// key.
TEST_F(TraceTest, ObjectTraceLivesUntilTheLastThreadDetaches) {
  SetTraceMode("flushed", 3, file_.c_str());
  int object = 0;
  auto key = reinterpret_cast<ULONG_PTR>(&object);
  EXPECT_EQ(DcomStartThread(key, "Obj", true), 1);
  EXPECT_EQ(DcomStartThread(key, "Obj", true), 0) << "a key with a trace keeps it";
  std::string objectFile = dir_.path() + "/trace_Obj.log";

  // Steps the two threads through a fixed order: 1 means attached and first line written, 2 means
  // the object was ended.
  std::atomic<int> step{0};
  std::thread caller([&] {
    EXPECT_TRUE(TraceAttachThread(key));
    EXPECT_FALSE(TraceAttachThread(key)) << "already attached";
    Trace(1, "call one");
    step = 1;
    while (step.load() != 2)
      std::this_thread::yield();
    Trace(1, "call two after end");
    TraceDetachThread();
  });
  while (step.load() != 1)
    std::this_thread::yield();
  TraceEndObject(key);
  EXPECT_TRUE(fs::exists(objectFile)) << "still attached: not merged yet";
  step = 2;
  caller.join();
  EXPECT_FALSE(fs::exists(objectFile));
  std::string content = readFile(file_);
  EXPECT_NE(content.find("@Obj  call one"), std::string::npos);
  EXPECT_NE(content.find("@Obj  call two after end"), std::string::npos);
  EXPECT_EQ(content.find("call one"), content.rfind("call one"));
}

TEST_F(TraceTest, CleanupDcomTracesMergesAndKeepsMappings) {
  SetTraceMode("flushed", 3, file_.c_str());
  int object = 0;
  auto key = reinterpret_cast<ULONG_PTR>(&object);
  DcomStartThread(key, "Clean", true);
  TraceForKey(1, key, "before cleanup");
  // Merges the object's file and deletes it while the key stays known, so the next TraceForKey
  // still finds a trace and its text lands later in the main file.
  CleanupDcomTraces();
  EXPECT_FALSE(fs::exists(dir_.path() + "/trace_Clean.log"));
  TraceForKey(1, key, "after cleanup");
  TraceEndObject(key);
  std::string content = readFile(file_);
  EXPECT_LT(content.find("before cleanup"), content.find("after cleanup"));
  EXPECT_EQ(content.find("before cleanup"), content.rfind("before cleanup"));
}

// Asking for the client fails on a plain local call with 0x80010117, RPC_E_CALL_COMPLETE; the
// start goes on regardless and the error is written into the object's trace.
TEST_F(TraceTest, DcomStartThreadLogsItsCallerOrTheFailure) {
  SetTraceMode("flushed", 3, file_.c_str());
  int object = 0;
  auto key = reinterpret_cast<ULONG_PTR>(&object);
  // Outside an out-of-process call there is no caller to name.
  EXPECT_EQ(DcomStartThread(key, "Loud", false), 1);
  Trace(1, "back on the main trace");
  TraceEndObject(key);
  std::string content = readFile(file_);
  EXPECT_NE(content.find("15 03:04:05   back on the main trace"), std::string::npos)
      << "the starting thread is detached again";
  char start[64];
  // The key is printed as 32 bits, so on a 64-bit build only the low half of the address appears.
  std::snprintf(start, sizeof start, "@Loud  START trace for DCOM object 0x%x",
                static_cast<unsigned>(key));
  EXPECT_NE(content.find(start), std::string::npos) << content;
  EXPECT_NE(content.find("@Loud  DcomStartThread CoQueryClientBlanket failed 0x80010117"),
            std::string::npos)
      << content;
}

// 16 threads x 1,000 lines: every line arrives whole, in both file modes.
TEST_F(TraceTest, ConcurrentWritersLoseAndTearNothing) {
  for (const char* mode : {"file", "flushed"}) {
    // Switching to none first makes each mode begin with a truncated file, so the count below
    // covers one mode only.
    SetTraceMode("none", 3, "");
    SetTraceMode(mode, 3, file_.c_str());
    constexpr int kThreads = 16;
    constexpr int kLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          Trace(1, "writer %02d line %04d %s", t, i, "payload-payload-payload-payload");
      });
    for (std::thread& thread : threads)
      thread.join();
    SetTraceMode("none", 3, "");
    // The clock stands still, so all 16000 lines of a mode share one prefix and a single pattern
    // can check them whole.
    std::regex shape("15 03:04:05   writer \\d\\d line \\d\\d\\d\\d payload-payload-payload-payload");
    int count = 0;
    for (const std::string& line : readLines(file_)) {
      if (line.find("writer") == std::string::npos)
        continue;
      ++count;
      EXPECT_TRUE(std::regex_match(line, shape)) << mode << ": torn line '" << line << "'";
    }
    EXPECT_EQ(count, kThreads * kLines) << mode;
  }
}

// Each line is 14 characters of prefix, 100 letters and a newline, 115 bytes; 25 of them, 2875
// bytes, carry the trace into its third file, and keeping two files removes the first. File names
// hold the number in four digits, so 9999 is the last before it starts again.
TEST_F(TraceTest, SizeLimitRotatesThroughNumberedFiles) {
  std::string base = dir_.path() + "/svc";
  GetMainTrace()->SetSizeLimit(base, 1, 2, false);
  SetTraceMode("flushed", 3, (base + "0001.log").c_str());
  std::string line(100, 'r');
  for (int i = 0; i < 25; ++i)
    Trace(1, "%s", line.c_str());
  EXPECT_EQ(GetMainTrace()->GetFileNumber(), 3);
  EXPECT_FALSE(fs::exists(base + "0001.log")) << "only the newest two are kept";
  EXPECT_TRUE(fs::exists(base + "0002.log"));
  EXPECT_TRUE(fs::exists(base + "0003.log"));

  // Twelve more lines, 1380 bytes, are enough to leave file 9999.
  GetMainTrace()->SetFileNumber(9999);
  for (int i = 0; i < 12; ++i)
    Trace(1, "%s", line.c_str());
  EXPECT_EQ(GetMainTrace()->GetFileNumber(), 1) << "after 9999 comes 1";
  EXPECT_TRUE(fs::exists(base + "0001.log"));
  // The limit belongs to the main trace, which outlives the test, and TearDown does not reset it.
  GetMainTrace()->SetSizeLimit("", 0, 0, true);
}

TEST_F(TraceTest, OlderBuildMergesLineByLineThroughTheOutputStep) {
  SetTraceBuild(TraceBuild::Older);
  SetTraceMode("debug", 3, file_.c_str());
  std::thread worker([] {
    TraceStartThread("Old");
    Trace(1, "old build line");
    TraceEndThread();
  });
  worker.join();
  // In debugger mode neither trace has a file: nothing to merge, no lines lost
  // silently into a file.
  EXPECT_NE(debug_.joined().find("old build line"), std::string::npos);

  SetTraceMode("none", 3, "");
  SetTraceMode("flushed", 3, file_.c_str());
  std::string extra = dir_.path() + "/extra.txt";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(extra) << "first\nsecond\n";
  std::thread dumper([&] {
    TraceStartThread("Dump");
    TraceEndThread();
  });
  dumper.join();
  GetMainTrace()->DumpFile(extra);
  std::vector<std::string> lines = readLines(file_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "first");
  EXPECT_EQ(lines.back(), "second");
}

// The whole output is compared as one string to fix its order: a frame of bars with a time stamp,
// the file's lines without one, and then the block, whose tab, line end and control byte are
// written as escapes, 0x01 as \01.
TEST_F(TraceTest, DumpFileAndBlock) {
  SetTraceMode("flushed", 3, file_.c_str());
  std::string extra = dir_.path() + "/extra.txt";
  std::ofstream(extra) << "alpha\nbeta\n";
  TraceDumpFile(1, extra.c_str());
  TraceBlock(1, "Body", "a\tb\r\nc\x01");
  std::string content = readFile(file_);
  std::string bar(80, '=');
  std::string want = "15 03:04:05   " + bar + "\n15 03:04:05   Start of File '" + extra +
                     "'\n15 03:04:05   " + bar + "\nalpha\nbeta\n15 03:04:05   " + bar +
                     "\n15 03:04:05   End of File '" + extra + "'\n15 03:04:05   " + bar + "\n" +
                     "Block :Body 'a\\tb\\r\\nc\\01'\n";
  EXPECT_NE(content.find(want), std::string::npos) << content;

  TraceDumpFile(1, (dir_.path() + "/absent.txt").c_str());
  EXPECT_NE(readFile(file_).find("ExecutionTrace::DumpFile _tfopen failed for '"),
            std::string::npos);
}

// FunctionTrace writes at its construction and again at the end of its block. Its lines have four
// spaces, the indent of level 2, and the question has two, as for level 1.
TEST_F(TraceTest, FunctionTraceAndAskQuestion) {
  SetTraceMode("flushed", 3, file_.c_str());
  { FunctionTrace scope("CompressFile", "CompDec.cpp", 42); }
  boxes_.setReply(IDYES);
  EXPECT_TRUE(AskQuestion("Keep it?"));
  boxes_.setReply(IDNO);
  EXPECT_FALSE(AskQuestion("Keep it?"));
  std::vector<std::string> lines = readLines(file_);
  std::string content = readFile(file_);
  EXPECT_NE(content.find("    ENTER CompressFile() - CompDec.cpp:42\n"), std::string::npos);
  EXPECT_NE(content.find("    LEAVE CompressFile()\n"), std::string::npos);
  EXPECT_NE(content.find("  AskQuestion:Keep it?\n"), std::string::npos);
  ASSERT_FALSE(boxes_.boxes().empty());
  EXPECT_EQ(boxes_.boxes()[0].type & MB_ICONMASK, MB_ICONQUESTION);
}

// The recorder would reply Yes in each case, so a No can only come from the missing user. Without
// one no box is shown, and the question is still traced.
TEST_F(TraceTest, AskQuestionWithNobodyToAnswerIsNo) {
  SetTraceMode("flushed", 3, file_.c_str());
  boxes_.setReply(IDYES);
  struct Case {
    const char* name;
    bool withInterface;
    bool threadHasUser;
    bool want;
  } cases[] = {
      {"a user answers Yes", true, true, true},
      {"no user interface, as in a service", false, true, false},
      {"a thread without a user", true, false, false},
  };
  for (const Case& c : cases) {
    boxes_.clear();
    platform::win::setUserInterface(c.withInterface ? &boxes_ : nullptr);
    platform::win::setThreadHasUser(c.threadHasUser);
    EXPECT_EQ(AskQuestion("Run it?"), c.want) << c.name;
    EXPECT_EQ(boxes_.boxes().size(), c.want ? 1u : 0u) << c.name;
  }
  platform::win::setThreadHasUser(true);
  platform::win::setUserInterface(&boxes_);
  std::string content = readFile(file_);
  size_t asked = 0;
  for (size_t at = content.find("AskQuestion:Run it?"); at != std::string::npos;
       at = content.find("AskQuestion:Run it?", at + 1))
    ++asked;
  EXPECT_EQ(asked, 3u) << "every question is logged, answered or not";
}

// 999600 microseconds are 999.6 milliseconds, rounded to 1000 and only then split into 1 and 000;
// splitting first would leave 0 seconds and 1000 milliseconds. 1999499 rounds down to 1999.
TEST_F(TraceTest, TimerTextsRoundBeforeSplitting) {
  struct Case {
    std::uint64_t elapsedMicro;
    const char* micro;
    const char* milli;
  } cases[] = {
      {999600, "0.999600", "1.000"},
      {1999499, "1.999499", "1.999"},
      {0, "0.000000", "0.000"},
      {5000000000ull, "5000.000000", "5000.000"}, // past 32 bits of microseconds
  };
  for (const Case& c : cases) {
    TraceTimer timer;
    clock_.advance(std::chrono::microseconds(c.elapsedMicro));
    EXPECT_EQ(timer.GetElapsedMicroseconds(), c.elapsedMicro);
    EXPECT_EQ(timer.GetElapsedText(), c.micro);
    EXPECT_EQ(timer.GetElapsedMillisecondsText(), c.milli);
  }
}

} // namespace

namespace {

// Adds a machine root of its own, so profile values land in the test's folder, and removes the
// temp variables, so that the folder GetTempPathA reports does not depend on the caller's
// environment. The base SetUp must run first: it makes dir_.
class TraceProfileTest : public TraceTest {
protected:
  void SetUp() override {
    TraceTest::SetUp();
    platform::win::setMachineRoot(dir_.path() + "/machine");
    unsetenv("Tmp");
    unsetenv("Temp");
    unsetenv("TMP");
    unsetenv("TEMP");
  }
};

// The value of trace decides which settings count. With 2 the mode is flushed at level 4 whatever
// TraceMode says; with 5 the mode and level come from TraceMode and TraceLevel. The folder from
// TracePath ends in a slash and trace.log is added to it.
TEST_F(TraceProfileTest, ProfileChoosesModeLevelAndFolder) {
  CWinApp app("PlimTest");
  app.SetRegistryKey("Test Maker");
  std::string folder = dir_.path() + "/logs/";
  fs::create_directories(folder);

  // trace = 2 wins over TraceMode and stays as it is.
  app.WriteProfileInt("Settings", "trace", 2);
  app.WriteProfileString("Settings", "TraceMode", "none");
  app.WriteProfileString("Settings", "TracePath", folder.c_str());
  InitTraceFromProfile(&app);
  EXPECT_EQ(GetMainTrace()->GetMode(), kTraceModeFlushed);
  EXPECT_EQ(GetMainTrace()->GetLevel(), 4);
  EXPECT_EQ(GetMainTrace()->GetFileName(), folder + "trace.log");
  EXPECT_EQ(app.GetProfileIntA("Settings", "trace", -1), 2u);
  EXPECT_TRUE(fs::exists(folder + "trace.log"));

  // Any other value: TraceMode and TraceLevel, and trace written back as 0.
  SetTraceMode("none", 3, "");
  app.WriteProfileInt("Settings", "trace", 5);
  app.WriteProfileString("Settings", "TraceMode", "file");
  app.WriteProfileInt("Settings", "TraceLevel", 2);
  InitTraceFromProfile(&app);
  EXPECT_EQ(GetMainTrace()->GetMode(), kTraceModeFile);
  EXPECT_EQ(GetMainTrace()->GetLevel(), 2);
  // A default of -1 keeps a value that was not stored from passing as 0.
  EXPECT_EQ(app.GetProfileIntA("Settings", "trace", -1), 0u);
}

// No TracePath is stored, so a folder named after the application is made under the temp path,
// closed to group and others, and written back to the profile.
TEST_F(TraceProfileTest, EmptyTracePathFallsBackToAPrivateTempFolder) {
  CWinApp app("PlimTest");
  app.SetRegistryKey("Test Maker");
  app.WriteProfileInt("Settings", "trace", 1);
  InitTraceFromProfile(&app);
  std::string file = GetMainTrace()->GetFileName();
  char temp[MAX_PATH];
  ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
  EXPECT_EQ(file, std::string(temp) + "PlimTest.trace/trace.log");
  EXPECT_EQ(app.GetProfileStringA("Settings", "TracePath", ""),
            std::string(temp) + "PlimTest.trace/");
  auto perms = fs::status(fs::path(file).parent_path()).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

} // namespace
