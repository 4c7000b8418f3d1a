// common/tests/settings_test_machine.h - a private machine root for one test
//
// Points the machine root at a new folder below the temp folder and removes the
// folder afterwards, so each test starts with an empty registry.
#pragma once

#include "platform/win/environment.h"
#include "platform/win/machine_root.h"

#include <filesystem>
#include <optional>
#include <random>
#include <string>

class SettingsTestMachine {
public:
  SettingsTestMachine() {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && root_.empty(); ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("plim-common-" + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error))
        root_ = candidate.string();
    }
    previous_ = platform::win::machineRoot();
    platform::win::setMachineRoot(root_);
  }
  SettingsTestMachine(const SettingsTestMachine&) = delete;
  SettingsTestMachine& operator=(const SettingsTestMachine&) = delete;
  ~SettingsTestMachine() {
    platform::win::setMachineRoot(previous_);
    std::error_code ignored;
    if (!root_.empty())
      std::filesystem::remove_all(root_, ignored);
  }
  bool ready() const { return !root_.empty(); }

private:
  std::string root_;
  std::string previous_;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    DWORD needed = GetEnvironmentVariableA(name, nullptr, 0);
    if (needed > 0) {
      std::string old(needed, '\0');
      old.resize(GetEnvironmentVariableA(name, old.data(), needed));
      previous_ = old;
    }
    SetEnvironmentVariableA(name, value.c_str());
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { SetEnvironmentVariableA(name_, previous_ ? previous_->c_str() : nullptr); }

private:
  const char* name_;
  std::optional<std::string> previous_;
};
