// platform/mapi/table_impl.h - IMAPITable over a source of rows
//
// Every table of the layer (contents, hierarchy, attachments, recipients, stores,
// status, profiles, services, address-book containers, permissions, mailboxes) is one
// table object over a RowSource that names its rows by key and yields their values.
// The table keeps MAPI's rules: columns set by SetColumns (a column the row lacks comes
// back as PT_ERROR MAPI_E_NOT_FOUND; PT_UNSPECIFIED gives the stored type), a current
// position moved by QueryRows, SeekRow and FindRow, bookmarks, Restrict and SortTable
// applied to the whole table, QueryRows capped at the process's batch limit.
// Rows are taken from the source when first needed and again after each Restrict or
// SortTable; each row of a returned row set is its own MAPI buffer, as FreeProws frees.
// Failures: MAPI_E_INVALID_PARAMETER, MAPI_E_INVALID_BOOKMARK, MAPI_E_NOT_FOUND
//   (FindRow), MAPI_E_TOO_COMPLEX, MAPI_E_NO_SUPPORT (categories, notifications), and
//   the source's failures.
#pragma once

#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/prop_value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::mapi {

using RowKey = std::int64_t;
using RowValues = std::map<ULONG, PropValue>; // by property id

class RowSource {
public:
  virtual ~RowSource() = default;
  // The rows in their natural order.
  virtual HRESULT keys(std::vector<RowKey> *out) = 0;
  // The values of `propIds` (every value when empty) of each row, in order.
  virtual HRESULT values(const std::vector<RowKey> &keys, const std::vector<ULONG> &propIds,
                         std::vector<RowValues> *out) = 0;
  virtual std::vector<ULONG> defaultColumns() const = 0;
  // For fault rules and GetLastError: "IMAPITable" and the table's owner.
  virtual std::string displayName() const { return {}; }
};

// Rows held in memory: a key and values each.
class FixedRowSource : public RowSource {
public:
  FixedRowSource(std::vector<ULONG> columns, std::vector<RowValues> rows,
                 std::string displayName = {});
  HRESULT keys(std::vector<RowKey> *out) override;
  HRESULT values(const std::vector<RowKey> &keys, const std::vector<ULONG> &propIds,
                 std::vector<RowValues> *out) override;
  std::vector<ULONG> defaultColumns() const override { return columns_; }
  std::string displayName() const override { return displayName_; }

private:
  std::vector<ULONG> columns_;
  std::vector<RowValues> rows_;
  std::string displayName_;
};

// unicode: PT_UNSPECIFIED columns give wide strings (the table was asked for with
// MAPI_UNICODE).
HRESULT createTable(std::unique_ptr<RowSource> source, IMAPITable **table, bool unicode = false);

// Adds a value keyed by its property id.
inline void putValue(RowValues &row, PropValue value) {
  ULONG id = PROP_ID(value.tag);
  row[id] = std::move(value);
}

} // namespace platform::mapi
