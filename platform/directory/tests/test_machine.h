// platform/directory/tests/test_machine.h - a scratch machine root for one test
//
// Makes a 0700 folder the current machine's root for the test and removes it after,
// so the directory settings file each test writes is its own.
#pragma once

#include "platform/win/machine_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform::directory::test {

class ScratchMachine : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-dir.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    root_ = pattern;
    savedRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root_);
  }
  void TearDown() override {
    platform::win::setMachineRoot(savedRoot_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string root_;

private:
  std::string savedRoot_;
};

} // namespace platform::directory::test
