// platform/win/thread_starter.h - new threads with the process's own identity, never a caller's
//
// A thread that acts for a caller (COM impersonation makes its file-system user, group
// and groups the caller's) would hand that identity to every thread it starts: Linux
// copies a thread's credentials into the threads it makes. Windows gives a new thread
// the process's own token, and so does this: a thread whose file-system identity is not
// the process's has its threads started by a starter thread that never takes another.
// Beneath: setfsuid/setfsgid(-1) to read the calling thread's identity; one starter
//   thread per process (process_shared.h), made from a thread of the process's own
//   identity before any thread takes another's.
// Failures: EAGAIN when a thread acting for another has no starter to turn to.
#pragma once

#include <functional>
#include <thread>

namespace platform::win {

// True when the calling thread's file-system user or group is not the process's own
// (it acts for someone else). Makes two system calls, takes no lock.
bool threadActsForAnother();

// Makes the starter thread, once per process, from the calling thread, which must hold
// the process's own identity; call it before a thread first takes another's. False when
// the thread could not be made (or the calling thread acts for another). Takes the
// starter's lock.
bool prepareThreadStarter();

// Runs `start` (which makes a thread and answers 0 or an errno) where a new thread gets
// the process's own identity: on the calling thread when it holds that identity, else
// on the starter thread, waiting until it has run. Its answer, or EAGAIN when the
// calling thread acts for another and no starter was prepared in this process.
int startWithOwnIdentity(const std::function<int()> &start);
// Makes `thread` run `body` with the process's own identity, as above: 0, or the errno
// the system refused the thread with (EAGAIN as above).
int startThreadWithOwnIdentity(std::thread &thread, std::function<void()> body);

} // namespace platform::win
