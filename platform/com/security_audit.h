// platform/com/security_audit.h - the callers a server's access rule refused
//
// A server that must record the callers its access rule turns away installs a refusal
// observer; the RPC calls it on the connection's thread with the caller's identity,
// right before the refusal is sent, so that nothing of the server runs for that caller
// but its name is known.
// Failures: none.
// Threads: the observer is kept under a lock; it runs on RPC threads and must not block.
#pragma once

#include "platform/com/security.h"

#include <functional>

namespace platform::com {

using RefusalObserver = std::function<void(const CallerIdentity &caller)>;

// Installs (or, with an empty function, removes) the observer of refused callers.
void setRefusalObserver(RefusalObserver observer);

namespace detail {
// Tells the observer, if any, of a refused caller.
void reportRefusal(const CallerIdentity &caller);
} // namespace detail

} // namespace platform::com
