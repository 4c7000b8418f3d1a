// clientext/tests/ClientDemoSend_test.cpp - the README's demo client machine, run without a display
//
// scripts/client-demo.sh lays out the machine `scripts/run.sh client` opens windows on
// (store server, alice and bob, their profiles, the central client settings file, the
// extension installed by its install step) and, with `send`, plays alice sending a file
// to bob with the real mail_client program: bob saves it back to the original bytes
// under the original name, whether the extension compressed it on the way, or sent it
// as it is because the central settings file bans its type or the archive would not be
// smaller. Without a display, the windows demo says so and ends non-zero.

#include "platform/win/process.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const std::string kDemo = std::string(PLIM_SOURCE_DIR) + "/scripts/client-demo.sh";

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Ran {
  DWORD exitCode = 99;
  std::string out;
};

class ClientDemoSendTest : public ::testing::Test {
protected:
  // A private folder for the files and the demo's own machines (its TMPDIR).
  platform::win::testing::TempMachine temp_;
  const fs::path dir_ = temp_.root();

  // The demo script with its output (both streams); `variables` replace the environment's.
  Ran demo(const std::vector<std::string> &arguments,
           const std::vector<std::string> &variables = {}) {
    platform::win::ProcessStart start;
    start.arguments = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > \"$D/out.txt\" 2>&1", kDemo,
                       "--build", PLIM_BINARY_DIR};
    start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = {"D=" + dir_.string(), "TMPDIR=" + dir_.string()};
    environment.insert(environment.end(), variables.begin(), variables.end());
    start.environment = platform::win::environmentWith(environment);
    auto outcome = platform::win::runProcess(start, 300000);
    Ran ran;
    if (outcome.ok())
      ran.exitCode = outcome->exitCode;
    ran.out = slurp(dir_ / "out.txt");
    return ran;
  }
};

std::string reportText(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += "Minutes of the meeting, item " + std::to_string(line) + ": agreed by all " +
            std::to_string(line % 13) + " present.\n";
  text.resize(size);
  return text;
}

std::string noise(size_t size) {
  std::mt19937 random(41);
  std::string bytes(size, '\0');
  for (char &c : bytes)
    c = static_cast<char>(random());
  return bytes;
}

TEST_F(ClientDemoSendTest, AliceSendsAFileAndBobSavesTheOriginalUnderItsName) {
  const struct {
    const char *name;
    std::string data;
    bool compressed;
  } cases[] = {
      {"minutes.doc", reportText(48 * 1024), true},
      {"README", reportText(9000), true},
      {"song.mp3", reportText(30 * 1024), false}, // banned by the central settings file
      {"holiday.jpg", noise(70 * 1024), false},    // the archive would not be smaller
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::path sent = dir_ / "sent";
    fs::path saved = dir_ / "saved";
    fs::remove_all(saved);
    fs::create_directories(sent);
    fs::create_directories(saved);
    std::ofstream(sent / c.name, std::ios::binary) << c.data;
    Ran ran = demo({"send", (sent / c.name).string(), saved.string()});
    ASSERT_EQ(ran.exitCode, 0u) << ran.out;
    EXPECT_NE(ran.out.find("extension loaded: Plim Compression\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("delivery to bob\n"), std::string::npos) << ran.out;
    const std::string listed = std::string("attachment 1 \"") + c.name +
                               (c.compressed ? " (Compressed)\"" : "\"");
    EXPECT_NE(ran.out.find(listed), std::string::npos) << listed << "\n" << ran.out;
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(saved))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.name});
    EXPECT_TRUE(slurp(saved / c.name) == c.data) << "bob has the original bytes";
  }
  // Each run removed its private machine.
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(dir_))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out.txt", "saved", "sent"}));
}

TEST_F(ClientDemoSendTest, TheWindowsDemoWithoutADisplaySaysSoAndEndsNonZero) {
  for (const std::vector<std::string> &environment :
       {std::vector<std::string>{"DISPLAY=", "WAYLAND_DISPLAY="},
        {"DISPLAY=:0", "QT_QPA_PLATFORM=offscreen"}}) {
    SCOPED_TRACE(environment[1]);
    Ran ran = demo({"windows"}, environment);
    EXPECT_EQ(ran.exitCode, 1u) << ran.out;
    EXPECT_NE(ran.out.find("no display to open the clients' windows on"), std::string::npos)
        << ran.out;
    std::vector<std::string> made;
    for (const auto &entry : fs::directory_iterator(dir_))
      made.push_back(entry.path().filename().string());
    EXPECT_EQ(made, std::vector<std::string>{"out.txt"}) << "no machine was laid out";
  }
}

} // namespace
