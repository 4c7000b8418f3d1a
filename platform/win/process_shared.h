// platform/win/process_shared.h - state kept once per process, whichever copy of the layer asks
//
// A library that carries its own copy of the platform layer (a client extension, the
// gateway sink) shares the process with the program's copy. State that the system
// keeps once per process (string tables, the user interface that shows message boxes,
// the window layer's windows, classes, menus, dialog templates and icons) must be one
// object for all those copies, or a dialog template, a box or a string of a library is
// never found by the program (and the other way round). processShared<T>(key) gives
// every copy the same T: the program's copy owns the objects, and a copy loaded later
// finds the program's through the dynamic linker (every program exports
// `plim_process_shared`: platform_win's link options say so). Without a program's copy
// (a library loaded by a foreign program) a copy keeps objects of its own.
// Every copy must be built from the same sources: a key names one layout
// ("platform.ui.windows/1"); change the number when the type changes.
// Objects are made on first use and never destroyed: threads and late static
// destructors of any copy may still reach them.
// Beneath: dlopen(NULL) and dlsym for the program's table, dladdr.
// Locking: one process-wide mutex guards the key table while an object is looked up or
// made (T's constructor runs under it, so it must not ask for another shared object).
#pragma once

#include "platform/base/types.h"

namespace platform::win {

// The object `key` names, made by `make` when no copy has made it yet. Thread-safe.
void *processSharedObject(const char *key, void *(*make)());

template <typename T> T &processShared(const char *key) {
  return *static_cast<T *>(processSharedObject(key, []() -> void * { return new T; }));
}

// The module handle of the image the calling copy of the layer lives in (the program,
// or the library that carries the copy): what "the deliverable itself" (a null module
// handle) stands for in the per-module tables (strings, dialog templates, icons).
HINSTANCE ownModule();

// `module`, or ownModule() for nullptr.
inline HINSTANCE moduleOrOwn(HINSTANCE module) { return module ? module : ownModule(); }

} // namespace platform::win
