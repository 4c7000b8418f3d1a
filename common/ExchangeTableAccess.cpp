// common/ExchangeTableAccess.cpp - batches and single rows of a MAPI table

#include "common/ExchangeTableAccess.h"

#include "common/ExecutionTrace.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_tags.h"

// Reads a MAPI table through a single row set that each load replaces. Unless setting the columns
// fails, construction ends in Open, which counts the rows and rewinds the table. That count is the
// size LoadNextRows asks for, and a second copy of it runs down as batches arrive. LoadRow puts
// one row in the same row set, and the getters read whichever set is held. Pointers from GetProps
// therefore last only until the next load, FreeRowAccess or destruction.
ExchangeTableAccess::ExchangeTableAccess(IMAPITable* table, const SPropTagArray* columns)
    : table_(table) {
  if (table_ && columns) {
    HRESULT hr = table_->SetColumns(const_cast<LPSPropTagArray>(columns), 0);
    if (FAILED(hr)) {
      Trace(1, "ETA:ETA SetColumns error %x", static_cast<unsigned>(hr));
      readResult_ = hr;
      table_ = nullptr; // rows of other columns would be read as these
      return;
    }
  }
  Open();
}

ExchangeTableAccess::ExchangeTableAccess(IMAPITable* table) : table_(table) { Open(); }

void ExchangeTableAccess::Open() {
  if (!table_)
    return;
  ULONG count = 0;
  HRESULT hr = table_->GetRowCount(0, &count);
  if (FAILED(hr)) {
    Trace(1, "ETA:ETA GetRowCount error %x", static_cast<unsigned>(hr));
    readResult_ = hr;
    count = 0;
  }
  rowCount_ = notLoaded_ = count;
  hr = table_->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
  if (FAILED(hr))
    Trace(1, "ETA:ETA Seek Row error %x", static_cast<unsigned>(hr));
}

ExchangeTableAccess::~ExchangeTableAccess() { FreeRowAccess(); }

bool ExchangeTableAccess::LoadNextRows() {
  // With 10 rows counted and batches of 4, 4 and 2, notLoaded_ goes 10, 6, 2, 0, and the next call
  // stops here without a query.
  if (notLoaded_ == 0 || !table_)
    return false;
  // QueryRows overwrites rows_, so the old batch must be freed first or it would leak.
  FreeRowAccess();
  HRESULT hr = table_->QueryRows(static_cast<LONG>(rowCount_), 0, &rows_);
  if (FAILED(hr)) {
    Trace(1, "ETA:LoadNextRows QueryRow error %x", static_cast<unsigned>(hr));
    readResult_ = hr;
    rows_ = nullptr;
    return false;
  }
  if (!rows_ || rows_->cRows == 0)
    return false;
  // A table that grew since the count was read cannot drive the count below zero.
  notLoaded_ = rows_->cRows >= notLoaded_ ? 0 : notLoaded_ - rows_->cRows;
  return true;
}

bool ExchangeTableAccess::LoadRow(ULONG index) {
  FreeRowAccess();
  if (!table_)
    return false;
  LONG sought = 0;
  HRESULT hr = table_->SeekRow(BOOKMARK_BEGINNING, static_cast<LONG>(index), &sought);
  if (FAILED(hr)) {
    // The cursor is wherever it was: the row read there would not be row `index`.
    Trace(1, "ETA:LoadRow SeekRow error %x", static_cast<unsigned>(hr));
    return false;
  }
  hr = table_->QueryRows(1, TBL_NOADVANCE, &rows_);
  if (FAILED(hr)) {
    rows_ = nullptr;
    if (rowCount_ != 0) {
      Trace(1, "ETA:LoadRow QueryRows failed %x", static_cast<unsigned>(hr));
      return false;
    }
    return true;
  }
  // Past the last row the seek stops short and nothing is read: there is no row `index`.
  if (rowCount_ != 0 && (sought != static_cast<LONG>(index) || !rows_ || rows_->cRows == 0)) {
    // In a table of 5 rows, index 7 moves only 5, so sought differs; index 5 does move 5, and only
    // the empty row set shows there is no such row.
    FreeRowAccess();
    return false;
  }
  return true;
}

void ExchangeTableAccess::FreeRowAccess() {
  if (!rows_)
    return;
  // Each row's property array is its own allocation, reachable only through the row set, so the
  // arrays go first.
  for (ULONG i = 0; i < rows_->cRows; ++i)
    if (MAPIFreeBuffer(rows_->aRow[i].lpProps) != 0)
      Trace(1, "ETA:FreeRowAccess Free fail");
  if (MAPIFreeBuffer(rows_) != 0)
    Trace(1, "ETA:FreeRowAccess Free rows fail");
  rows_ = nullptr;
}

ULONG ExchangeTableAccess::GetLoadedRowCount() const { return rows_ ? rows_->cRows : rowCount_; }

ULONG ExchangeTableAccess::GetPropCount(ULONG row) const {
  return rows_ && row < rows_->cRows ? rows_->aRow[row].cValues : 0;
}

LPSPropValue ExchangeTableAccess::GetProps(ULONG row) const {
  return rows_ && row < rows_->cRows ? rows_->aRow[row].lpProps : nullptr;
}

bool ExchangeTableAccess::GetEntryId(ULONG row, ExchangeEntryId& entryId) const {
  LPSPropValue props = GetProps(row);
  // The whole tag must match, type included: a property the row lacks comes back with type
  // PT_ERROR and is passed over, leaving entryId untouched.
  for (ULONG i = 0; props && i < GetPropCount(row); ++i)
    if (props[i].ulPropTag == PR_ENTRYID) {
      entryId.Assign(props[i].Value.bin.cb, props[i].Value.bin.lpb);
      return true;
    }
  return false;
}

bool ExchangeTableAccess::GetDisplayName(ULONG row, SString& name) const {
  LPSPropValue props = GetProps(row);
  for (ULONG i = 0; props && i < GetPropCount(row); ++i)
    if (props[i].ulPropTag == PR_DISPLAY_NAME) {
      // A null string gives an empty name but still counts as found.
      name = props[i].Value.lpszA ? props[i].Value.lpszA : "";
      return true;
    }
  return false;
}
