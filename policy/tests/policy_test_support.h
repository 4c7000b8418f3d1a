// policy/tests/policy_test_support.h - time zone, clock, scratch folder and trace capture
//
// Shared by the policy tests: a TZ setting for one test, a scratch folder that is
// removed afterwards, and the trace log sent to a file that the test can read.
#pragma once

#include "common/ExecutionTrace.h"

#include "platform/base/clock.h"
#include "platform/win/machine_root.h"
#include "platform/win/path.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace policy_test {

// Sets TZ for one scope and puts the old value back.
class ZoneScope {
public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      hadOld_ = true;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;
  ~ZoneScope() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  std::string old_;
  bool hadOld_ = false;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A scratch folder and a trace file inside it; the trace goes back to "none" at the end.
class ScratchTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "policy");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    traceFile_ = dir_.path() + "/trace.log";
    SetTraceMode("flushed", 5, traceFile_.c_str());
  }
  void TearDown() override { SetTraceMode("none", 3, ""); }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string traced() const { return readFile(traceFile_); }

  platform::win::TempDirectory dir_;
  std::string traceFile_;
};

// Two Exchange servers, ALPHA (the current machine) and BETA, each a machine root with
// the policy share and its four reference folders, named by a network map.
class ServerTest : public ScratchTest {
protected:
  void SetUp() override {
    ScratchTest::SetUp();
    alpha_ = path("alpha");
    beta_ = path("beta");
    for (const std::string& root : {alpha_, beta_}) {
      for (const char* ref : {"BxPolicyCopyPermsRefDir", "BxPolicyMovePermsRefDir",
                              "BxPolicyDeletePermsRefDir", "BxPolicyNonePermsRefDir"}) {
        std::filesystem::create_directories(share(root) + "/" + ref);
        writeFile(share(root) + "/" + ref + "/PermissionsReferenceFile.txt", "reference");
      }
    }
    writeFile(path("network.map"), "ALPHA=" + alpha_ + "\nBETA=" + beta_ + "\n");
    if (const char* old = std::getenv("NETWORK_MAP"))
      savedMap_ = old;
    setenv("NETWORK_MAP", path("network.map").c_str(), 1);
    savedRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(alpha_);
    platform::win::reloadNetworkMap();
  }
  void TearDown() override {
    platform::win::setMachineRoot(savedRoot_);
    if (savedMap_.empty())
      unsetenv("NETWORK_MAP");
    else
      setenv("NETWORK_MAP", savedMap_.c_str(), 1);
    platform::win::reloadNetworkMap();
    ScratchTest::TearDown();
  }
  static std::string share(const std::string& root) {
    return root + "/shares/Add-ins/PlimServer";
  }

  std::string alpha_, beta_;

private:
  std::string savedRoot_, savedMap_;
};

} // namespace policy_test
