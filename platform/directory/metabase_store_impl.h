// platform/directory/metabase_store_impl.h - the node store beneath the metabase's ADSI objects
//
// A machine's metabase is a tree of named nodes, each with a class name and typed
// properties. Names of nodes and properties compare without regard to ASCII case and
// keep the case they were created with. This interface is what the ADSI half
// (metabase_adsi.cpp) needs; metabase_store_sqlite.cpp keeps it in SQLite, and tests
// wrap it to fail chosen calls. Included only from platform/directory.
// Failures: every call returns an HRESULT: HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) for
//   a missing node, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) for a name already taken,
//   and the store's own failures (see metabaseErrorFromSqlite).
#pragma once

#include "platform/base/hresult.h"
#include "platform/base/types.h"
#include "platform/directory/metabase_adsi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::directory {

using MetabaseNodeId = std::int64_t;
inline constexpr MetabaseNodeId kMachineNode = 0; // the node of the machine itself

struct MetabaseNodeInfo {
  MetabaseNodeId id = kMachineNode;
  std::string name;      // as created
  std::string className; // e.g. "IIsSmtpDomain"
};

// One property as stored: its automation type (VT_BSTR, VT_I4 or VT_BOOL) and its text
// (UTF-8 for strings, decimal for numbers, "-1"/"0" for booleans).
struct MetabaseProperty {
  std::string name;
  unsigned short type = 0;
  std::string data;
};

class MetabaseStore {
public:
  virtual ~MetabaseStore() = default;

  // The node at the end of `path` (names below the machine node); the machine node for
  // an empty path.
  virtual HRESULT findNode(const std::vector<std::string>& path, MetabaseNodeInfo* out) = 0;
  // Children in creation order.
  virtual HRESULT children(MetabaseNodeId parent, std::vector<MetabaseNodeInfo>* out) = 0;
  // The node at the end of `path` (as findNode) with its properties.
  virtual HRESULT readNode(const std::vector<std::string>& path, MetabaseNodeInfo* node,
                           std::vector<MetabaseProperty>* properties) = 0;
  // A new child with its first properties, all in one step.
  virtual HRESULT createNode(MetabaseNodeId parent, std::string_view name,
                             std::string_view className,
                             const std::vector<MetabaseProperty>& properties,
                             MetabaseNodeId* out) = 0;
  // Sets the given properties (others stay); ERROR_PATH_NOT_FOUND when the node is gone.
  virtual HRESULT writeProperties(MetabaseNodeId node,
                                  const std::vector<MetabaseProperty>& properties) = 0;
  // Removes the node with everything below it.
  virtual HRESULT deleteNode(MetabaseNodeId node) = 0;

  // A number that moves whenever anything in the store changes, by this connection or
  // another (or a transaction of this one is rolled back).
  virtual HRESULT changeCount(ULONGLONG* out) = 0;

  // An explicit write transaction: until commit or rollback the writes above join it and
  // other connections see none of them.
  virtual HRESULT begin() = 0;
  virtual HRESULT commit() = 0;
  virtual HRESULT rollback() = 0;
};

// Opens (creating when missing) the metabase of the machine whose root folder is
// `machineRoot`: "<root>/metabase/metabase.db", the file 0640 and its folder 0750.
using MetabaseStoreOpener = HRESULT (*)(const std::string& machineRoot,
                                        std::shared_ptr<MetabaseStore>* out);
HRESULT openSqliteMetabaseStore(const std::string& machineRoot,
                                std::shared_ptr<MetabaseStore>* out);

// Replaces the opener for the rest of the process (tests wrap the real store); null
// restores the SQLite store. Forgets the stores opened so far.
void setMetabaseStoreOpener(MetabaseStoreOpener opener);

// The SQLite result code's HRESULT (one table for the whole store).
HRESULT metabaseErrorFromSqlite(int sqliteCode);

inline constexpr const char* kMetabaseFile = "metabase.db"; // in kMetabaseFolder

} // namespace platform::directory
