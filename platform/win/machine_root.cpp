// platform/win/machine_root.cpp - the current machine's root folder

#include "platform/win/machine_root.h"

#include <cstdlib>
#include <mutex>

namespace platform::win {
namespace {

// gRootMutex guards gRoot/gRootSet.
std::mutex gRootMutex;
std::string gRoot;
bool gRootSet = false;

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

} // namespace

std::string machineRoot() {
  std::lock_guard lock(gRootMutex);
  if (!gRootSet) {
    const char* fromEnv = std::getenv(kMachineRootVariable);
    gRoot = withoutTrailingSlash(fromEnv && *fromEnv ? fromEnv : kDefaultMachineRoot);
    gRootSet = true;
  }
  return gRoot;
}

void setMachineRoot(const std::string& root) {
  std::lock_guard lock(gRootMutex);
  gRoot = withoutTrailingSlash(root);
  gRootSet = true;
}

std::string machinePath(const std::string& relative) {
  std::string root = machineRoot();
  if (relative.empty())
    return root;
  return relative.front() == '/' ? root + relative : root + "/" + relative;
}

} // namespace platform::win
