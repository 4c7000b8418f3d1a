// common/ExchangeTableAccess.h - reading a MAPI table in batches or one row at a time
//
// Built over a table (not owned), the reader notes the table's row count and starts at
// its beginning; LoadNextRows fetches the next batch (asking for every row; the
// provider may give fewer) until nothing is left, LoadRow fetches one row by index.
// The current batch is freed with the reader or before the next load.
// Failures: the trace lines "ETA:..." at level 1; a table whose row count cannot be
//   read yields no batch. A failed read ends the batches as the table's end does;
//   GetReadResult tells the two apart.
#pragma once

#include "common/ExchangeEntryId.h"
#include "common/SString.h"
#include "platform/mapi/mapi_interfaces.h"

class ExchangeTableAccess {
public:
  explicit ExchangeTableAccess(IMAPITable* table);
  // The same after setting the table's columns to `columns` (not kept). A failed
  // SetColumns is traced ("ETA:ETA SetColumns error %x") and yields no batch.
  ExchangeTableAccess(IMAPITable* table, const SPropTagArray* columns);
  virtual ~ExchangeTableAccess();
  ExchangeTableAccess(const ExchangeTableAccess&) = delete;
  ExchangeTableAccess& operator=(const ExchangeTableAccess&) = delete;

  // True when a new, non-empty batch was loaded.
  bool LoadNextRows();
  // Loads the single row `index` (counting from 0) without moving the table. False,
  // with no batch, when the table cannot be positioned on that row (a failed seek, or
  // an index past the last row) or the row cannot be read.
  bool LoadRow(ULONG index);
  void FreeRowAccess();
  // S_OK, or the HRESULT of the row count or batch read that failed.
  HRESULT GetReadResult() const { return readResult_; }

  // Rows in the current batch; the table's row count when none is loaded.
  ULONG GetLoadedRowCount() const;
  // The values of row `row` of the batch (0 and null outside it).
  ULONG GetPropCount(ULONG row) const;
  LPSPropValue GetProps(ULONG row) const;
  // True when the row has PR_ENTRYID / PR_DISPLAY_NAME.
  bool GetEntryId(ULONG row, ExchangeEntryId& entryId) const;
  bool GetDisplayName(ULONG row, SString& name) const;

private:
  // The row count and the seek to the beginning, for the constructors.
  void Open();

  IMAPITable* table_;
  LPSRowSet rows_ = nullptr;
  ULONG rowCount_ = 0;
  ULONG notLoaded_ = 0;
  HRESULT readResult_ = S_OK;
};
