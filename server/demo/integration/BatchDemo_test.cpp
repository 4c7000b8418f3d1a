// server/demo/integration/BatchDemo_test.cpp - the main job run whole, its output checked
//
// Runs batch_demo as scripts/run.sh does and reads what it prints: the run log of a
// completed run with its counts, each kind of attachment compressed or skipped for its
// own reason, the unread message still unread, the compressed attachment opened back
// to identical bytes, and nothing left behind (its machine root is gone, and no process
// still names it or the directory's address).

#include "platform/win/process.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

constexpr DWORD kDemoLimitMs = 300000;

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The line of `output` that names `file`.
std::string lineOf(const std::string &output, const std::string &file) {
  std::regex line("^  " + std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                  " .*$", std::regex::multiline);
  std::smatch found;
  return std::regex_search(output, found, line) ? found.str() : std::string();
}

// A file of /proc, empty when its process ended while it was read (the read then fails
// with ESRCH, which the stream buffer throws).
std::string readProcFile(const std::string &path) {
  try {
    return readFile(path);
  } catch (const std::exception &) {
    return {};
  }
}

// Whether a process has `text` in its command line or its environment (the service and
// its stand-in carry the machine root there, slapd its address on its command line).
bool anyProcessNames(const std::string &text) {
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    for (const char *part : {"/cmdline", "/environ"})
      if (readProcFile(entry.path().string() + part).find(text) != std::string::npos)
        return true;
  }
  return false;
}

class BatchDemoRun : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto folder = platform::win::TempDirectory::create({}, "batchdemo-test");
    ASSERT_TRUE(folder) << folder.detail();
    std::string out = folder.value().path() + "/output.txt";
    platform::win::ProcessStart start;
    start.arguments = {"/bin/sh", "-c", "exec \"$0\" >\"$1\" 2>&1", BATCH_DEMO_PROGRAM, out};
    auto outcome = platform::win::runProcess(start, kDemoLimitMs);
    ASSERT_TRUE(outcome) << outcome.detail();
    exitCode_ = outcome.value().exitCode;
    output_ = new std::string(readFile(out));
  }
  static void TearDownTestSuite() {
    delete output_;
    output_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(output_, nullptr); }

  static inline DWORD exitCode_ = 0;
  static inline std::string *output_ = nullptr;
};

TEST_F(BatchDemoRun, EndsCleanlyWithTheCompletedRunLog) {
  const std::string &out = *output_;
  EXPECT_EQ(exitCode_, 0u) << out;
  EXPECT_NE(out.find("Batch demo passed."), std::string::npos) << out;
  EXPECT_NE(out.find("  | Compression results on completion:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  | Compression of "), std::string::npos) << out;
  // The run saw all nine messages and the attachments of the eight it may change (the
  // shared one is passed over whole); nine were compressed, and the figures say they
  // shrank.
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(out, counts,
                                std::regex(R"(Done processing of (\d+) folders, (\d+) messages, (\d+) attachments)")))
      << out;
  EXPECT_EQ(counts[2].str(), "9");
  EXPECT_EQ(counts[3].str(), "13");
  std::smatch sizes;
  ASSERT_TRUE(std::regex_search(
      out, sizes, std::regex(R"(Compressed (\d+) attachments totaling (\d+) bytes down to (\d+) bytes)")))
      << out;
  EXPECT_EQ(sizes[1].str(), "8");
  EXPECT_LT(std::stoll(sizes[3].str()), std::stoll(sizes[2].str()) / 2);
  EXPECT_NE(out.find("Compressed files were reduced to "), std::string::npos) << out;
}

TEST_F(BatchDemoRun, EachKindOfAttachmentIsCompressedOrSkippedForItsReason) {
  struct Case {
    const char *file;
    const char *expected; // on its line
  };
  const Case cases[] = {
      {"Quarterly report.txt", "-> Quarterly report.ZIP"},
      {"Budget 2027.xls", "-> Budget 2027.ZIP"},
      {"Floor plan.bmp", "-> Floor plan.ZIP"},
      {"Proposal.doc", "-> Proposal.ZIP"},
      {"Contract.doc", "-> Contract.ZIP"},
      {"Handbook.txt", "-> Handbook.ZIP"},
      {"Plan.txt", "-> Plan.ZIP"},
      {"Elevation.bmp", "-> Elevation.ZIP"},
      {"Team photo.jpg", "skipped: its archive would not be smaller"},
      {"Minutes.zip", "skipped: AlreadyZIP"},
      {"Theme.mp3", "skipped: BadType"},
      {"note.txt", "skipped: SmallerThan1K"},
      {"Logo.bmp", "skipped: SmallerThan1K"},
      {"Newsletter.txt", "skipped: its message may be shared"},
  };
  for (const Case &c : cases) {
    std::string line = lineOf(*output_, c.file);
    EXPECT_NE(line.find(c.expected), std::string::npos) << c.file << ": " << line;
    EXPECT_EQ(line.find("BUT"), std::string::npos) << line;
  }
  EXPECT_NE(output_->find("the message \"Contract\" of bob is still unread"), std::string::npos)
      << *output_;
}

TEST_F(BatchDemoRun, CompressedAttachmentOpensToTheOriginalBytes) {
  std::smatch check;
  ASSERT_TRUE(std::regex_search(
      *output_, check,
      std::regex(R"re(opened through its marks: former name "([^"]+)", flag 1; extracted (\d+) bytes with CRC-32 ([0-9a-f]{8}), the original's CRC-32 ([0-9a-f]{8}): identical)re")))
      << *output_;
  EXPECT_EQ(check[3].str(), check[4].str());
  // Every compressed attachment, not only the one shown, extracts to its original.
  EXPECT_NE(output_->find("8 of 14 attachments compressed, 8 of them opened back to their "
                          "original bytes."),
            std::string::npos)
      << *output_;
}

TEST_F(BatchDemoRun, LeavesNothingBehind) {
  std::smatch root;
  ASSERT_TRUE(std::regex_search(*output_, root, std::regex(R"(Machine root: (\S+))")))
      << *output_;
  std::string top = std::filesystem::path(root[1].str()).parent_path().string();
  EXPECT_FALSE(std::filesystem::exists(top)) << top;
  EXPECT_FALSE(anyProcessNames(top)) << "a process still names " << top;
  std::smatch slapd;
  ASSERT_TRUE(std::regex_search(*output_, slapd, std::regex(R"(private slapd at (ldap://\S+))")))
      << *output_;
  EXPECT_FALSE(anyProcessNames(slapd[1].str())) << "slapd still serves " << slapd[1].str();
}

} // namespace
