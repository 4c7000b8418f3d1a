// platform/win/sync_impl.h - hooks between the thread and mutex code of this folder
#pragma once

namespace platform::win {

// Abandons every mutex the calling thread still owns. The thread trampoline calls it
// before the thread's handle is signalled; other threads get the same at thread exit.
void abandonMutexesOfCurrentThread();

} // namespace platform::win
