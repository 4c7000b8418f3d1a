// server/tests/PerformanceArea_rpc_test.cpp - who may open the performance area
//
// The area is made here (as root) and opened from another process: as root, and as
// "nobody" (setpriv), which may read it but not write it. Skipped without root.

#include "server/PerformanceArea.h"

#include "server/tests/server_test_support.h"

#include "platform/win/process.h"
#include "platform/win/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

class PerformanceAreaTest : public server_test::ScratchMachine {
protected:
  // The host's answer: 0 opened (and zero-filled), 3 refused, 4 not there.
  DWORD openArea(const char* how, bool asNobody) {
    platform::win::ProcessStart start;
    if (asNobody)
      start.arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    start.arguments.insert(start.arguments.end(), {COMPSERVER_TEST_HOST, how});
    start.environment = platform::win::environmentWith({"MACHINE_ROOT=" + root()});
    auto ran = platform::win::runProcess(start, 30000);
    return ran.ok() ? ran.value().exitCode : 1000;
  }
};

TEST_F(PerformanceAreaTest, EveryoneReadsOnlyTheServiceWrites) {
  char name[64];
  DWORD size = sizeof name;
  if (!GetUserNameA(name, &size) || std::string(name) != "root")
    GTEST_SKIP() << "another account's refusal needs root to drop to it";
  EXPECT_EQ(openArea("perf-read", false), 4u) << "not there before it is made";
  PerformanceArea area;
  ASSERT_TRUE(area.Create()) << traced();
  ASSERT_NE(area.View(), nullptr);
  area.View()[0] = 0; // writable here
  struct Case {
    const char* how;
    bool asNobody;
    DWORD want;
  } cases[] = {
      {"perf-read", false, 0}, {"perf-write", false, 0},
      {"perf-read", true, 0},  {"perf-write", true, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(openArea(c.how, c.asNobody), c.want) << c.how << (c.asNobody ? " as nobody" : "");
}

} // namespace
