// platform/win/process_shared.cpp - the process's table of shared objects
//
// Beneath: dlsym on the program's handle finds the program's table; dladdr the calling
// copy's image.

#include "platform/win/process_shared.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace {

struct SharedObjects {
  std::mutex mutex; // guards objects
  std::map<std::string, void *> objects;
};

SharedObjects &ownObjects() {
  static auto *objects = new SharedObjects; // never destroyed, as the objects it holds
  return *objects;
}

void *ownObject(const char *key, void *(*make)()) {
  SharedObjects &shared = ownObjects();
  std::lock_guard<std::mutex> lock(shared.mutex);
  void *&object = shared.objects[key];
  if (!object)
    object = make();
  return object;
}

} // namespace

// The program's table: exported from every program (platform_win's link options), so
// that copies of the layer in libraries loaded later find it by name.
extern "C" __attribute__((visibility("default"))) void *plim_process_shared(const char *key,
                                                                          void *(*make)()) {
  return ownObject(key, make);
}

namespace platform::win {

void *processSharedObject(const char *key, void *(*make)()) {
  using Lookup = void *(*)(const char *, void *(*)());
  // Decided once per copy: the program's table when the program exports one, else ours
  // (in the program itself the two are the same).
  // The program's handle, not RTLD_DEFAULT: a library linked -Bsymbolic searches
  // itself first there, and would find its own table.
  static const Lookup lookup = [] {
    Lookup found = nullptr;
    if (void *program = ::dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD)) {
      found = reinterpret_cast<Lookup>(::dlsym(program, "plim_process_shared"));
      ::dlclose(program);
    }
    return found ? found : &plim_process_shared;
  }();
  return lookup(key, make);
}

HINSTANCE ownModule() {
  static const HINSTANCE module = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void *>(&ownModule), &info) == 0 || !info.dli_fbase)
      return static_cast<HINSTANCE>(nullptr);
    return static_cast<HINSTANCE>(info.dli_fbase);
  }();
  return module;
}

} // namespace platform::win
