// platform/mapi/store_saves.h - how the saves made through a message store reach the disk
//
// Every save (a message's SaveChanges, a read flag) is one commit of the machine's store
// database, in its write-ahead log when the call returns: a process killed at any instant
// afterwards keeps it, and the database stays whole across a power cut. By default a
// save is also on the disk when it returns. A writer that can afford to lose its newest
// saves to a power cut (never to a crash of the process) may defer their sync for one
// store object and everything opened from it, and sync them when it chooses: one sync
// puts every deferred save before it on the disk. Other store objects, in this process
// or others, keep synced saves. The sync can also be left to a thread of the database,
// for a writer that should not wait for the disk.
// Failures: E_INVALIDARG for a store that is not one of this layer's; MAPI_E_DISK_ERROR
//   when the sync fails (written once as "mapi: <database>: sync: ...").
#pragma once

#include "platform/mapi/mapi_interfaces.h"

namespace platform::mapi {

// Saves through `store` from now on: synced (`deferSync` false, the default) or deferred.
// Does not block.
HRESULT setStoreSyncDeferred(LPMDB store, bool deferSync);
// Puts every deferred save of `store`'s database on the disk. Blocks on the disk; takes
// the database's lock. Also fails when a sync syncStoreSavesAside asked for failed and
// was not yet reported (waiting for one still to be made).
HRESULT syncStoreSaves(LPMDB store);
// Asks for every deferred save made so far to be put on the disk by a thread of the
// database, and returns at once; fails when an earlier such sync failed (once for each).
HRESULT syncStoreSavesAside(LPMDB store);

} // namespace platform::mapi
