// server/tests/server_test_support.h - a scratch machine, its share folder and the trace
//
// Each test gets a machine root of its own (an empty registry) in a scratch folder, an
// "Add-ins" folder beside it, and the trace log sent to a file the test can read.
#pragma once

#include "common/ExecutionTrace.h"

#include "platform/win/machine_root.h"
#include "platform/win/temp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace server_test {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class ScratchMachine : public ::testing::Test {
protected:
  void SetUp() override {
    auto dir = platform::win::TempDirectory::create({}, "server");
    ASSERT_TRUE(dir.ok()) << dir.detail();
    dir_ = std::move(dir.value());
    std::filesystem::create_directories(root());
    savedRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root());
    traceFile_ = path("trace.log");
    SetTraceMode("flushed", 5, traceFile_.c_str());
  }
  void TearDown() override {
    SetTraceMode("none", 3, "");
    platform::win::setMachineRoot(savedRoot_);
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string root() const { return path("machine"); }
  std::string addins() const { return path("Add-ins"); }
  std::string traced() const { return readFile(traceFile_); }

  platform::win::TempDirectory dir_;
  std::string traceFile_;

private:
  std::string savedRoot_;
};

} // namespace server_test
