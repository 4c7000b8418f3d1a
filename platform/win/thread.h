// platform/win/thread.h - threads: creation, identity, exit codes, priorities
//
// CreateThread runs a Windows-style start routine on a new detached thread. Its
// handle is a waitable kernel object, signalled when the routine has returned (after
// the mutexes the thread still owned were abandoned); GetExitCodeThread gives
// STILL_ACTIVE until then and the routine's result afterwards.
// Thread ids are the process's own 32-bit numbers (multiples of four, never 0),
// handed out from one counter: distinct among the live threads of the process and
// fixed for a thread's life. Threads not made by CreateThread get theirs on first ask.
// Priorities are recorded and applied as the thread's nice value (lowest: 10, idle:
// 19, above normal and higher: negative values) as far as the process may; raising a
// priority without the right to do so is recorded only.
// Beneath: pthreads (detached), setpriority(PRIO_PROCESS, tid) per thread.
// Failures: CreateThread: NULL with ERROR_INVALID_PARAMETER (no routine) or
// ERROR_NOT_ENOUGH_MEMORY (the system refused a thread). Calls on a handle that names
// no thread: FALSE (or THREAD_PRIORITY_ERROR_RETURN, (DWORD)-1) with ERROR_INVALID_HANDLE.
#pragma once

#include "platform/base/types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004u
#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// stackSize 0 takes the default; flags 0 or CREATE_SUSPENDED (then ResumeThread
// starts it). threadId receives the new thread's id when not null.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);
// Returns the previous suspend count (0: was running), (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE thread);

DWORD GetCurrentThreadId();
// A pseudo-handle meaning "the calling thread"; needs no CloseHandle and cannot be
// waited on.
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// FALSE, ERROR_INVALID_PARAMETER for a value other than the THREAD_PRIORITY_* ones.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
