// platform/com/tests/com_machines.h - machine roots for COM tests, shared with children
//
// Lays out <tmp>/alpha and <tmp>/beta with a network map naming them ALPHA and BETA,
// makes alpha the current machine for this process and, through the environment, for
// every library copy and child process, and removes it all at the end. The folders
// are readable by other users (0755) so that a client run as another user can reach
// the published endpoints.
#pragma once

#include "platform/win/machine_root.h"
#include "platform/win/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace comtest {

class ComMachines : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "plim-com.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top = pattern;
    alpha = top + "/alpha";
    beta = top + "/beta";
    std::filesystem::create_directories(alpha);
    std::filesystem::create_directories(beta);
    for (const auto &dir : {top, alpha, beta})
      std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::ofstream(top + "/network.map") << "ALPHA=" << alpha << "\nBETA=" << beta << "\n";
    save("MACHINE_ROOT", 0);
    save("NETWORK_MAP", 1);
    save("COMPUTERNAME", 2);
    ::setenv("MACHINE_ROOT", alpha.c_str(), 1);
    ::setenv("NETWORK_MAP", (top + "/network.map").c_str(), 1);
    ::unsetenv("COMPUTERNAME");
    savedRoot_ = platform::win::machineRoot();
    platform::win::setMachineRoot(alpha);
    platform::win::reloadNetworkMap();
  }

  void TearDown() override {
    restore("MACHINE_ROOT", 0);
    restore("NETWORK_MAP", 1);
    restore("COMPUTERNAME", 2);
    platform::win::setMachineRoot(savedRoot_);
    platform::win::reloadNetworkMap();
    std::error_code ignored;
    std::filesystem::remove_all(top, ignored);
  }

  std::string top, alpha, beta;

private:
  void save(const char *name, int slot) {
    const char *value = std::getenv(name);
    had_[slot] = value != nullptr;
    saved_[slot] = value ? value : "";
  }
  void restore(const char *name, int slot) {
    if (had_[slot])
      ::setenv(name, saved_[slot].c_str(), 1);
    else
      ::unsetenv(name);
  }

  std::string savedRoot_;
  std::string saved_[3];
  bool had_[3] = {};
};

} // namespace comtest
