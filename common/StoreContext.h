// common/StoreContext.h - the store context: a message store and its session, attached
//
// The record the store functions take first: the attached message store and the session
// it belongs to (a reference held on each while attached; the session's presence means a
// store is attached), and two texts given at creation (a name no operation here reads,
// and the batch-compression log path or empty). A context is created on the heap by
// Vosk_CreateContext and freed by Vosk_DestroyContext, which detaches first; in between a
// store may be attached and detached any number of times, attaching again releasing the
// previous store. The folder-option functions over a context are in policy/.
// Failures: a missing context gives 0 with one level-1 line "<function> called when
//   context NULL"; nothing else fails.
#pragma once

#include "common/SString.h"

#include "platform/mapi/mapi_interfaces.h"

struct StoreContext {
  LPMDB store = nullptr;           // held while attached
  LPMAPISESSION session = nullptr; // held while attached; set exactly when a store is
  SString name;
  SString logPath;
};

// A new context with no store and the two texts (empty for null); always 1.
int Vosk_CreateContext(LPCSTR name, LPCSTR logPath, StoreContext **context);
// Detaches an attached store (also one given without its session), frees the context and
// nulls the caller's pointer; 1, also when the pointer is already null.
int Vosk_DestroyContext(StoreContext **context);
// Keeps `session` and `store` in the context with a reference on each, after releasing
// a store attached before; 1, or 0 without a context.
int Vosk_AttachStore(StoreContext *context, LPMAPISESSION session, LPMDB store);
// Releases the attached store and session; 1 (also when none is attached), or 0
// without a context.
int Vosk_DetachStore(StoreContext *context);
