// platform/com/apartment_impl.h - where incoming calls run: one STA thread or the MTA pool
//
// An apartment takes tasks (an incoming call, the release of an object a client let
// go) and runs them in its context: a single-threaded apartment queues them for its
// thread, which runs them while it waits in CoWaitForMultipleHandles or
// processApartmentCalls; the multithreaded apartment runs them on a pool of worker
// threads that grows while every worker is busy (calls may block for long) up to a
// cap, beyond which tasks wait in its queue. A task that can no longer run (its
// apartment ended) is cancelled instead, so its caller always gets an answer.
// Included only from platform/com.
#pragma once

#include "platform/base/types.h"

#include <functional>
#include <memory>

namespace platform::com::detail {

struct ApartmentTask {
  std::function<void()> run;
  std::function<void()> cancel; // may be empty
};

class Apartment {
public:
  virtual ~Apartment() = default;
  // Queues the task; when the apartment has ended, cancels it at once.
  virtual void post(ApartmentTask task) = 0;
  // True when the calling thread runs in this apartment.
  virtual bool isCurrent() const = 0;
  virtual bool isSingleThreaded() const = 0;
};

// The calling thread's single-threaded apartment, or the multithreaded one (also for
// threads that never called CoInitialize).
std::shared_ptr<Apartment> callerApartment();
// The multithreaded apartment (its pool starts on first use).
std::shared_ptr<Apartment> multithreadedApartment();

// Thread state kept by CoInitializeEx/CoUninitialize (apartment.cpp).
enum class ThreadModel { None, Single, Multi };
ThreadModel threadModel();
// True when a thread of this process is in the MTA now.
bool processHasMultithreadedApartment();

} // namespace platform::com::detail
