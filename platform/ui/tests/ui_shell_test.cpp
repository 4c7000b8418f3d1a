// platform/ui/tests/ui_shell_test.cpp - the shell's open action hands the file to the
// opener and the editor an argument vector to the launcher

#include "platform/ui/ui_shell.h"
#include "platform/ui/ui_shell_open.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Swaps both outlets of the shell layer for recorders, then calls ShellExecuteA and
// openInTextEditor and compares what came through. An opened file reaches the opener as one
// string; an edited file reaches the launcher as the last element of an argument vector. Each
// recorder stores the call before answering with its succeed flag, so refused calls are counted
// too.
struct RecordingOpener : platform::ui::ShellOpener {
  bool open(const std::string &fileOrAddress) override {
    opened.push_back(fileOrAddress);
    return succeed;
  }
  std::vector<std::string> opened;
  bool succeed = true;
};

struct RecordingLauncher : platform::ui::ShellLauncher {
  bool run(const std::vector<std::string> &arguments) override {
    runs.push_back(arguments);
    return succeed;
  }
  std::vector<std::vector<std::string>> runs;
  bool succeed = true;
};

TEST(ShellTest, OpenAndEditHandTheFileOnWhole) {
  RecordingOpener opener;
  RecordingLauncher launcher;
  platform::ui::setShellOpener(&opener);
  platform::ui::setShellLauncher(&launcher);
  auto dir = std::filesystem::temp_directory_path() / ("plim-shell-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A name a shell would read as two commands stays one argument.
  const std::string file = (dir / "a\" ; touch x.htm").string();
  std::ofstream(file) << "x";
  // ShellExecuteA answers with a number dressed as an HINSTANCE: above 32 is success, 32 or less
  // is an error code.
  auto code = [](HINSTANCE h) { return reinterpret_cast<INT_PTR>(h); };

  EXPECT_GT(code(ShellExecuteA(nullptr, "open", file.c_str(), nullptr, nullptr, 1)), 32);
  // A null verb means the default action, which here takes the same way as "open".
  EXPECT_GT(code(ShellExecuteA(nullptr, nullptr, file.c_str(), nullptr, nullptr, 1)), 32);
  EXPECT_EQ(code(ShellExecuteA(nullptr, "print", file.c_str(), nullptr, nullptr, 1)), SE_ERR_NOASSOC);
  EXPECT_EQ(code(ShellExecuteA(nullptr, "open", "", nullptr, nullptr, 1)), SE_ERR_FNF);
  ::setenv("VISUAL", "my-editor", 1);
  EXPECT_TRUE(platform::ui::openInTextEditor(file));
  ::unsetenv("VISUAL");
  EXPECT_TRUE(platform::ui::openInTextEditor(file));
  // No launcher run is recorded for this call, so the count below is three and not four.
  EXPECT_FALSE(platform::ui::openInTextEditor(file + "x")) << "a missing file reaches no editor";
  opener.succeed = false;
  launcher.succeed = false;
  EXPECT_LE(code(ShellExecuteA(nullptr, "open", file.c_str(), nullptr, nullptr, 1)), 32);
  EXPECT_FALSE(platform::ui::openInTextEditor(file));

  // The two successful opens and the refused one; "print" and the empty name stopped before the
  // opener.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{file, file, file}));
  using Argv = std::vector<std::string>;
  ASSERT_EQ(launcher.runs.size(), 3u);
  EXPECT_EQ(launcher.runs[0], (Argv{"my-editor", file}));
  EXPECT_EQ(launcher.runs[1], (Argv{"xdg-open", file}));
  platform::ui::setShellLauncher(nullptr);
  platform::ui::setShellOpener(nullptr);
  std::filesystem::remove_all(dir);
}

} // namespace
