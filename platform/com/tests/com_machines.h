// platform/com/tests/com_machines.h - machine roots for COM tests, shared with children
//
// Lays out <tmp>/alpha and <tmp>/beta with a network map naming them ALPHA and BETA,
// makes alpha the current machine for this process and, through the environment, for
// every library copy and child process. The folders are made once per test program
// and removed when it ends: an in-process server library, once loaded, stays loaded
// and keeps the machine root it first read. They are readable by other users (0755)
// so that a client run as another user can reach the published endpoints.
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
    top = scratchTop();
    ASSERT_FALSE(top.empty());
    alpha = top + "/alpha";
    beta = top + "/beta";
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
  }

  std::string top, alpha, beta;

private:
  static std::string &scratchTop() {
    // Never destroyed: the exit handler below still needs it.
    static std::string *made = new std::string([] {
      std::string pattern = (std::filesystem::temp_directory_path() / "plim-com.XXXXXX").string();
      if (!::mkdtemp(pattern.data()))
        return std::string();
      std::string alphaRoot = pattern + "/alpha";
      std::string betaRoot = pattern + "/beta";
      std::filesystem::create_directories(alphaRoot);
      std::filesystem::create_directories(betaRoot);
      for (const auto &dir : {pattern, alphaRoot, betaRoot})
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
      std::ofstream(pattern + "/network.map")
          << "ALPHA=" << alphaRoot << "\nBETA=" << betaRoot << "\n";
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratchTop(), ignored);
      });
      return pattern;
    }());
    return *made;
  }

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
