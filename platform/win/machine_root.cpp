// platform/win/machine_root.cpp - the current machine's root folder

#include "platform/win/machine_root.h"

#include "platform/win/process_shared.h"

#include <cstdlib>
#include <mutex>

namespace platform::win {
namespace {

// One machine per process: a library's copy of the layer works on the program's.
struct MachineRoot {
  std::mutex mutex; // guards root, set
  std::string root;
  bool set = false;
};

MachineRoot &current() {
  return processShared<MachineRoot>("platform.win.machine_root/1");
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

} // namespace

std::string machineRoot() {
  MachineRoot &machine = current();
  std::lock_guard lock(machine.mutex);
  if (!machine.set) {
    const char* fromEnv = std::getenv(kMachineRootVariable);
    machine.root = withoutTrailingSlash(fromEnv && *fromEnv ? fromEnv : kDefaultMachineRoot);
    machine.set = true;
  }
  return machine.root;
}

void setMachineRoot(const std::string& root) {
  MachineRoot &machine = current();
  std::lock_guard lock(machine.mutex);
  machine.root = withoutTrailingSlash(root);
  machine.set = true;
}

std::string machinePath(const std::string& relative) {
  std::string root = machineRoot();
  if (relative.empty())
    return root;
  return relative.front() == '/' ? root + relative : root + "/" + relative;
}

} // namespace platform::win
