// platform/win/tests/scratch_machines.h - two machine roots in a temporary folder
//
// Lays out <tmp>/alpha and <tmp>/beta with a network map beside them naming both
// (ALPHA, BETA) and makes alpha the current machine, so path, file and name tests run
// against folders of their own. Everything is removed at the end of the test.
#pragma once

#include "platform/win/machine_root.h"
#include "platform/win/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform::win::test {

class ScratchMachines : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-win.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    top_ = pattern;
    alpha_ = top_ + "/alpha";
    beta_ = top_ + "/beta";
    std::filesystem::create_directories(alpha_ + "/shares");
    std::filesystem::create_directories(alpha_ + "/drives/c");
    std::filesystem::create_directories(beta_ + "/shares");
    writeFile(top_ + "/network.map",
              "# test machines\nALPHA=" + alpha_ + "\nBeta = " + beta_ + "\n");
    saveEnv("NETWORK_MAP", savedMap_, hadMap_);
    saveEnv("COMPUTERNAME", savedName_, hadName_);
    ::unsetenv("NETWORK_MAP");
    ::unsetenv("COMPUTERNAME");
    savedRoot_ = machineRoot();
    setMachineRoot(alpha_);
    reloadNetworkMap();
  }

  void TearDown() override {
    restoreEnv("NETWORK_MAP", savedMap_, hadMap_);
    restoreEnv("COMPUTERNAME", savedName_, hadName_);
    setMachineRoot(savedRoot_);
    reloadNetworkMap();
    std::error_code ignored;
    std::filesystem::permissions(top_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(top_, ignored);
  }

  static void writeFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string top_, alpha_, beta_;

private:
  static void saveEnv(const char *name, std::string &value, bool &had) {
    const char *v = std::getenv(name);
    had = v != nullptr;
    value = v ? v : "";
  }
  static void restoreEnv(const char *name, const std::string &value, bool had) {
    if (had)
      ::setenv(name, value.c_str(), 1);
    else
      ::unsetenv(name);
  }

  std::string savedRoot_, savedMap_, savedName_;
  bool hadMap_ = false, hadName_ = false;
};

} // namespace platform::win::test
