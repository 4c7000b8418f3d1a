// common/StoreContext.cpp - creating, attaching, detaching and destroying store contexts

#include "common/StoreContext.h"

#include "common/ExecutionTrace.h"

int Vosk_CreateContext(LPCSTR name, LPCSTR logPath, StoreContext **context) {
  if (!context)
    return 0;
  auto *created = new StoreContext;
  created->name = name ? name : "";
  created->logPath = logPath ? logPath : "";
  *context = created;
  return 1;
}

int Vosk_DestroyContext(StoreContext **context) {
  if (!context || !*context)
    return 1;
  // A store given without its session is held too and must be given back.
  if ((*context)->session || (*context)->store)
    Vosk_DetachStore(*context);
  delete *context;
  *context = nullptr;
  return 1;
}

int Vosk_AttachStore(StoreContext *context, LPMAPISESSION session, LPMDB store) {
  if (!context) {
    Trace(1, "Vosk_AttachStore called when context NULL");
    return 0;
  }
  // The new references are taken first: the store or session attached again may be the
  // one whose last reference the context holds.
  if (session)
    session->AddRef();
  if (store)
    store->AddRef();
  if (context->session || context->store)
    Vosk_DetachStore(context);
  context->session = session;
  context->store = store;
  return 1;
}

int Vosk_DetachStore(StoreContext *context) {
  if (!context) {
    Trace(1, "Vosk_DetachStore called when context NULL");
    return 0;
  }
  if (!context->session) {
    Trace(1, "Vosk_DetachStore called when none attached");
    // A store given without its session is still released, so no reference is lost.
    if (context->store) {
      context->store->Release();
      context->store = nullptr;
    }
    return 1;
  }
  ULONG storeCount = context->store ? context->store->Release() : 0;
  Trace(4, "Vosk_DetachStore Releasing store %d", static_cast<int>(storeCount));
  ULONG sessionCount = context->session->Release();
  Trace(4, "Vosk_DetachStore Releasing session %d", static_cast<int>(sessionCount));
  context->store = nullptr;
  context->session = nullptr;
  return 1;
}
