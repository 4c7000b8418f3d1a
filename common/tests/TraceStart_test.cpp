// common/tests/TraceStart_test.cpp - the trace started from an application's profile

#include "common/TraceStart.h"

#include "common/ExecutionTrace.h"

#include "platform/win/app.h"
#include "platform/win/environment.h"
#include "platform/win/machine_root.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Checks that InitTraceFromAppProfile turns an application's profile settings into the main
// trace's mode, level and file. It runs twice on one profile: first with "trace" at 0, then at 1.
// The trace and the machine root are shared by the process, so both are put back at the end.
TEST(TraceStart, ProfileChoosesModeLevelAndTheFileTheLinesReach) {
  auto dir = platform::win::TempDirectory::create({}, "tracestart");
  ASSERT_TRUE(dir.ok()) << dir.detail();
  std::string previousRoot = platform::win::machineRoot();
  platform::win::setMachineRoot(dir.value().path());
  for (const char *name : {"TMP", "TEMP"})
    SetEnvironmentVariableA(name, nullptr);
  // The trailing slash matters, since the expected file name is this text with "trace.log" joined
  // straight on.
  std::string folder = dir.value().path() + "/logs/";
  std::filesystem::create_directories(folder);

  CWinApp app("PlimStartTest");
  app.SetRegistryKey("Test Maker");
  app.WriteProfileString("Settings", "TracePath", folder.c_str());
  app.WriteProfileInt("Settings", "trace", 0);
  app.WriteProfileString("Settings", "TraceMode", "file");
  app.WriteProfileInt("Settings", "TraceLevel", 2);
  InitTraceFromAppProfile(&app);
  EXPECT_EQ(GetMainTrace()->GetMode(), kTraceModeFile);
  EXPECT_EQ(GetMainTrace()->GetLevel(), 2);
  EXPECT_EQ(GetMainTrace()->GetFileName(), folder + "trace.log");
  Trace(2, "started from the profile");
  Trace(3, "above the level");
  // Ends file tracing before the file is read; the mode under test is not the flushed one.
  SetTraceMode("none", 3, "");
  std::ifstream in(folder + "trace.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("started from the profile"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("above the level"), std::string::npos);

  // TraceMode "file" and TraceLevel 2 are still in the profile, so the flushed mode and level 3
  // show that a nonzero "trace" overrides both.
  app.WriteProfileInt("Settings", "trace", 1);
  InitTraceFromAppProfile(&app);
  EXPECT_EQ(GetMainTrace()->GetMode(), kTraceModeFlushed);
  EXPECT_EQ(GetMainTrace()->GetLevel(), 3);
  EXPECT_EQ(app.GetProfileIntA("Settings", "trace", -1), 1u);
  SetTraceMode("none", 3, "");
  platform::win::setMachineRoot(previousRoot);
}

} // namespace
