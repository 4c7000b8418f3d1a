// fuzz/fuzz_machine.h - a private machine root for one fuzz run, and the targets' checks
//
// Targets that read files keep them in a machine root of their own, a new private
// folder in the system's temp folder, made at the first input and removed, with all
// the run left in it, when the run ends. Each target's promises are checked with
// `check`, which names the target and aborts, so that libFuzzer keeps the input.
// Failures: a machine root that cannot be made ends the run at once.
#pragma once

#include "platform/win/machine_root.h"
#include "platform/win/temp.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzzing {

inline void check(bool promise, const char *target, const char *what,
                  const std::string &detail = {}) {
  if (promise)
    return;
  std::fprintf(stderr, "%s: %s %s\n", target, what, detail.c_str());
  std::abort();
}

class ScratchMachine {
public:
  ScratchMachine() {
    auto dir = platform::win::TempDirectory::create(
        std::filesystem::temp_directory_path().string(), "plim-fuzz-");
    check(dir.ok(), "fuzz", "no machine root:", dir.ok() ? std::string() : dir.detail());
    dir_ = std::move(dir.value());
    platform::win::setMachineRoot(dir_.path());
  }
  const std::string &root() const { return dir_.path(); }
  std::string path(const std::string &relative) const { return dir_.path() + "/" + relative; }

private:
  platform::win::TempDirectory dir_;
};

// The run's machine, made (and made the current machine) at the first call.
inline ScratchMachine &scratchMachine() {
  static ScratchMachine machine;
  return machine;
}

inline void writeFile(const std::string &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace fuzzing
