// platform/mapi/table.cpp - the table object: columns, position, bookmarks, restrict, sort

#include "platform/mapi/table_impl.h"

#include "platform/base/entry_guard.h"
#include "platform/com/object.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/restriction.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <numeric>

namespace platform::mapi {
namespace {

// Implements a MAPI table over the rows a RowSource supplies, a source that holds its rows in
// memory, and the process-wide cap on rows per QueryRows call. Methods that use table state run
// through guarded, which consults the fault rules first, and then take the mutex. Those that need
// rows or a position also call load, which fetches the keys, filters and sorts them and resets the
// position; Restrict and SortTable force it to run again. Between calls the table keeps keys, not
// values: QueryRows and FindRow fetch values for a slice of keys, and columnValue fits them to the
// requested columns.
std::atomic<ULONG>& rowsLimit() {
  static std::atomic<ULONG> limit{0};
  return limit;
}

// SetColumns accepts 1 to 1024 tags; 0 or 1025 gives MAPI_E_INVALID_PARAMETER.
constexpr ULONG kMaxColumns = 1024;

// The value a column shows for a row.
PropValue columnValue(const RowValues& row, ULONG column, bool unicode) {
  // Rows are keyed by property id alone, so the type in the column tag plays no part in finding
  // the value, only in converting it below.
  auto it = row.find(PROP_ID(column));
  if (it == row.end())
    return makeError(column, MAPI_E_NOT_FOUND);
  const PropValue& value = it->second;
  // A stored error is passed on as it is, whatever type the column asks for, so the caller sees
  // the source's own error code.
  if (value.isError())
    return value;
  ULONG want = PROP_TYPE(column);
  if (want == PT_UNSPECIFIED) {
    PropValue out;
    ULONG type = value.type();
    // Only 8-bit strings, single or multi-valued, are widened here; a stored PT_UNICODE value
    // stays wide even when the table is not a unicode one.
    if (unicode && (type == PT_STRING8 || type == PT_MV_STRING8))
      convertToType(value, type == PT_STRING8 ? PT_UNICODE : PT_MV_UNICODE, &out);
    else
      out = value;
    return out;
  }
  PropValue out;
  if (convertToType(value, want, &out))
    return out;
  // A value that can't be converted to the requested type looks to the caller just like a missing
  // one.
  return makeError(column, MAPI_E_NOT_FOUND);
}

class Table final : public com::ComObject<Table, IMAPITable> {
public:
  // The source must not be null. columns_ is filled through source_, as the parameter has already
  // been moved from, and this works because source_ is declared before columns_ and so is
  // initialised first.
  Table(std::unique_ptr<RowSource> source, bool unicode)
      : source_(std::move(source)), columns_(source_->defaultColumns()), unicode_(unicode) {}

  STDMETHODIMP GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override {
    return guarded("GetLastError", [&]() -> HRESULT {
      if (!lppMAPIError)
        return MAPI_E_INVALID_PARAMETER;
      (void)ulFlags;
      *lppMAPIError = nullptr;
      std::string_view text = mapiErrorText(hResult);
      constexpr std::string_view component = "MAPI table";
      void* block = nullptr;
      // The structure and both strings share one block, so the caller releases everything with a
      // single MAPIFreeBuffer. Each + 1 leaves room for a terminator.
      size_t size = sizeof(MAPIERROR) + text.size() + 1 + component.size() + 1;
      if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(size), &block)))
        return MAPI_E_NOT_ENOUGH_MEMORY;
      auto* error = static_cast<MAPIERROR*>(block);
      char* p = reinterpret_cast<char*>(error + 1);
      // Neither memcpy writes a terminator; the byte after each string is zero because
      // MAPIAllocateBuffer hands out zeroed memory. A text of 9 characters puts the component name
      // 10 bytes after the start of the text.
      std::memcpy(p, text.data(), text.size());
      error->lpszError = p;
      p += text.size() + 1;
      std::memcpy(p, component.data(), component.size());
      error->lpszComponent = p;
      error->ulVersion = MAPI_ERROR_VERSION;
      *lppMAPIError = error;
      return S_OK;
    });
  }
  STDMETHODIMP Advise(ULONG, LPMAPIADVISESINK, ULONG*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP Unadvise(ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetStatus(ULONG* status, ULONG* type) override {
    return guarded("GetStatus", [&]() -> HRESULT {
      if (!status || !type)
        return MAPI_E_INVALID_PARAMETER;
      *status = TBLSTAT_COMPLETE;
      *type = TBLTYPE_DYNAMIC;
      return S_OK;
    });
  }
  STDMETHODIMP SetColumns(LPSPropTagArray tags, ULONG) override {
    return guarded("SetColumns", [&]() -> HRESULT {
      if (!tags || tags->cValues == 0 || tags->cValues > kMaxColumns)
        return MAPI_E_INVALID_PARAMETER;
      // Arguments are checked before the lock is taken. New columns leave loaded_ alone, so the
      // rows, the position and the bookmarks stay as they are.
      std::lock_guard lock(mutex_);
      columns_.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
      return S_OK;
    });
  }
  STDMETHODIMP QueryColumns(ULONG flags, LPSPropTagArray* out) override {
    return guarded("QueryColumns", [&]() -> HRESULT {
      if (!out)
        return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      std::lock_guard lock(mutex_);
      // Works on a copy, so asking for all columns never changes the set that QueryRows returns.
      std::vector<ULONG> tags = columns_;
      if (flags & TBL_ALL_COLUMNS) {
        if (HRESULT hr = load(); FAILED(hr))
          return hr;
        std::vector<RowValues> values;
        // The empty id list asks the source for every value of every row that passes the
        // restriction, so this flag costs a read of the whole table.
        if (HRESULT hr = source_->values(rows_, {}, &values); FAILED(hr))
          return hr;
        // Default columns are compared by full tag, so one is added even if the same property is
        // already listed with another type. The values below are compared by property id and are
        // added only when no listed tag has that id.
        for (const ULONG tag : source_->defaultColumns())
          if (std::find(tags.begin(), tags.end(), tag) == tags.end())
            tags.push_back(tag);
        for (const RowValues& row : values)
          for (const auto& [id, value] : row)
            if (!value.isError() && std::none_of(tags.begin(), tags.end(), [propId = id](ULONG t) {
                  return PROP_ID(t) == propId;
                }))
              tags.push_back(value.tag);
      }
      void* block = nullptr;
      if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(tags.size())), &block)))
        return MAPI_E_NOT_ENOUGH_MEMORY;
      auto* array = static_cast<SPropTagArray*>(block);
      array->cValues = static_cast<ULONG>(tags.size());
      std::copy(tags.begin(), tags.end(), array->aulPropTag);
      *out = array;
      return S_OK;
    });
  }
  STDMETHODIMP GetRowCount(ULONG, ULONG* count) override {
    return guarded("GetRowCount", [&]() -> HRESULT {
      if (!count)
        return MAPI_E_INVALID_PARAMETER;
      std::lock_guard lock(mutex_);
      if (HRESULT hr = load(); FAILED(hr))
        return hr;
      *count = static_cast<ULONG>(rows_.size());
      return S_OK;
    });
  }
  STDMETHODIMP SeekRow(BOOKMARK origin, LONG count, LONG* sought) override {
    return guarded("SeekRow", [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      if (HRESULT hr = load(); FAILED(hr))
        return hr;
      LONGLONG start = 0;
      if (HRESULT hr = bookmarkPosition(origin, &start); FAILED(hr))
        return hr;
      // The sum is made in 64 bits, so a large count can't overflow before it is clamped. With 10
      // rows, position 5 and a count of 20, the target is 10 (just past the last row) and sought
      // is 5.
      LONGLONG target = std::clamp<LONGLONG>(start + count, 0, static_cast<LONGLONG>(rows_.size()));
      position_ = static_cast<size_t>(target);
      if (sought)
        *sought = static_cast<LONG>(target - start);
      return S_OK;
    });
  }
  STDMETHODIMP SeekRowApprox(ULONG numerator, ULONG denominator) override {
    return guarded("SeekRowApprox", [&]() -> HRESULT {
      if (denominator == 0 || numerator > denominator)
        return MAPI_E_INVALID_PARAMETER;
      std::lock_guard lock(mutex_);
      if (HRESULT hr = load(); FAILED(hr))
        return hr;
      // Multiplying in 64 bits before dividing keeps large tables from overflowing, and the
      // division rounds down: 10 rows at 1/3 gives row 3. Equal numerator and denominator give the
      // end of the table.
      position_ = static_cast<size_t>(static_cast<ULONGLONG>(rows_.size()) * numerator /
                                      denominator);
      return S_OK;
    });
  }
  STDMETHODIMP QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) override {
    return guarded("QueryPosition", [&]() -> HRESULT {
      if (!row || !numerator || !denominator)
        return MAPI_E_INVALID_PARAMETER;
      std::lock_guard lock(mutex_);
      if (HRESULT hr = load(); FAILED(hr))
        return hr;
      *row = static_cast<ULONG>(position_);
      *numerator = static_cast<ULONG>(position_);
      *denominator = std::max<ULONG>(1, static_cast<ULONG>(rows_.size()));
      return S_OK;
    });
  }
  STDMETHODIMP FindRow(LPSRestriction restriction, BOOKMARK origin, ULONG flags) override {
    return guarded("FindRow", [&]() -> HRESULT {
      if (!restriction)
        return MAPI_E_INVALID_PARAMETER;
      // The restriction is copied before the lock is taken, so a restriction that can't be copied
      // fails without loading the table.
      std::unique_ptr<Restriction> test;
      if (HRESULT hr = Restriction::copy(restriction, &test); FAILED(hr))
        return hr;
      std::lock_guard lock(mutex_);
      if (HRESULT hr = load(); FAILED(hr))
        return hr;
      LONGLONG start = 0;
      if (HRESULT hr = bookmarkPosition(origin, &start); FAILED(hr))
        return hr;
      std::vector<ULONG> tags;
      test->collectTags(&tags);
      // Only the properties the restriction names are fetched. If it names none, the list is empty
      // and the source returns every value.
      std::vector<ULONG> ids = propIdsOf(tags);
      bool backward = (flags & DIR_BACKWARD) != 0;
      // Rows are read in slices so a long table is not loaded whole for an early hit.
      constexpr LONGLONG kSlice = 256;
      LONGLONG size = static_cast<LONGLONG>(rows_.size());
      // A forward search includes the row at the origin, while a backward one starts with the row
      // before it. Searching forward again from the current position therefore finds the same row
      // until the position has moved.
      LONGLONG at = backward ? std::min(start, size) - 1 : start;
      while (backward ? at >= 0 : at < size) {
        // Slices are half-open, [from, to). Going backward from 600, at is 599 and the slices are
        // [344, 600), [88, 344) and [0, 88); then at becomes -1 and the loop ends.
        LONGLONG from = backward ? std::max<LONGLONG>(0, at - kSlice + 1) : at;
        LONGLONG to = backward ? at + 1 : std::min(size, at + kSlice);
        std::vector<RowKey> slice(rows_.begin() + from, rows_.begin() + to);
        std::vector<RowValues> values;
        if (HRESULT hr = source_->values(slice, ids, &values); FAILED(hr))
          return hr;
        for (LONGLONG i = 0; i < to - from; ++i) {
          // The source returns values in key order, so a backward search walks the slice from its
          // last row to hit the nearest match first.
          LONGLONG index = backward ? (to - from - 1 - i) : i;
          const RowValues& row = values[static_cast<size_t>(index)];
          if (test->matches(lookupOf(row))) {
            // The position lands on the matching row itself, so the next QueryRows returns it
            // first. Without a match the position is left unchanged.
            position_ = static_cast<size_t>(from + index);
            return S_OK;
          }
        }
        at = backward ? from - 1 : to;
      }
      return MAPI_E_NOT_FOUND;
    });
  }
  STDMETHODIMP Restrict(LPSRestriction restriction, ULONG) override {
    return guarded("Restrict", [&]() -> HRESULT {
      std::unique_ptr<Restriction> copy;
      if (HRESULT hr = Restriction::copy(restriction, &copy); FAILED(hr))
        return hr;
      std::lock_guard lock(mutex_);
      // The new restriction stays in place even if load fails; loaded_ is then still false, and
      // the next method that needs rows tries again. Bookmarks are kept too.
      restriction_ = std::move(copy);
      loaded_ = false;
      return load();
    });
  }
  STDMETHODIMP CreateBookmark(BOOKMARK* bookmark) override {
    return guarded("CreateBookmark", [&]() -> HRESULT {
      if (!bookmark)
        return MAPI_E_INVALID_PARAMETER;
      std::lock_guard lock(mutex_);
      if (HRESULT hr = load(); FAILED(hr))
        return hr;
      // Ids only count up, so a freed bookmark's id is not handed out again for a new one.
      BOOKMARK id = nextBookmark_++;
      bookmarks_[id] = position_;
      *bookmark = id;
      return S_OK;
    });
  }
  STDMETHODIMP FreeBookmark(BOOKMARK bookmark) override {
    return guarded("FreeBookmark", [&]() -> HRESULT {
      std::lock_guard lock(mutex_);
      // The predefined bookmarks have no entry in the map, so freeing them succeeds and does
      // nothing.
      if (bookmark <= BOOKMARK_END)
        return S_OK;
      return bookmarks_.erase(bookmark) ? S_OK : MAPI_E_INVALID_BOOKMARK;
    });
  }
  STDMETHODIMP SortTable(LPSSortOrderSet order, ULONG) override {
    return guarded("SortTable", [&]() -> HRESULT {
      std::vector<SortKey> keys;
      if (HRESULT hr = copySortOrder(order, &keys); FAILED(hr))
        return hr;
      // Categorised sorts are refused before any state changes, so the previous sort order and
      // rows stay in force.
      if (order->cCategories)
        return MAPI_E_TOO_COMPLEX;
      std::lock_guard lock(mutex_);
      sort_ = std::move(keys);
      loaded_ = false;
      return load();
    });
  }
  STDMETHODIMP QuerySortOrder(LPSSortOrderSet* out) override {
    return guarded("QuerySortOrder", [&]() -> HRESULT {
      if (!out)
        return MAPI_E_INVALID_PARAMETER;
      std::lock_guard lock(mutex_);
      void* block = nullptr;
      if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSSortOrderSet(sort_.size())), &block)))
        return MAPI_E_NOT_ENOUGH_MEMORY;
      auto* set = static_cast<SSortOrderSet*>(block);
      // Without a sort order this returns a set with cSorts 0, not an error. The category counts
      // aren't written here and keep the zeros of the fresh buffer.
      set->cSorts = static_cast<ULONG>(sort_.size());
      for (size_t i = 0; i < sort_.size(); ++i)
        set->aSort[i] = {sort_[i].tag, sort_[i].descending ? TABLE_SORT_DESCEND : TABLE_SORT_ASCEND};
      *out = set;
      return S_OK;
    });
  }
  STDMETHODIMP QueryRows(LONG count, ULONG flags, LPSRowSet* out) override {
    return guarded("QueryRows", [&]() -> HRESULT {
      if (!out)
        return MAPI_E_INVALID_PARAMETER;
      *out = nullptr;
      std::lock_guard lock(mutex_);
      if (HRESULT hr = load(); FAILED(hr))
        return hr;
      // A negative count reads backwards from the current position.
      size_t from = position_, to = position_;
      // Read on each call, so a change of the limit also applies to tables that are already open.
      // Zero stands for the built-in kQueryRowsBatch.
      ULONG limit = rowsLimit().load();
      if (limit == 0)
        limit = kQueryRowsBatch;
      if (count >= 0) {
        size_t want = static_cast<size_t>(count);
        if (limit && want > limit)
          want = limit;
        // With 100 rows, position 95 and a count of 50, this reads [95, 100). A short result is
        // not an error.
        to = std::min(rows_.size(), position_ + want);
      } else {
        // Widened before negating, because the lowest LONG has no positive counterpart in 32 bits.
        size_t want = static_cast<size_t>(-static_cast<LONGLONG>(count));
        if (limit && want > limit)
          want = limit;
        // With position 10 and a count of -3, this reads [7, 10); buildRowSet returns the rows as
        // 9, 8, 7 and the position becomes 7.
        from = position_ > want ? position_ - want : 0;
      }
      std::vector<RowKey> slice(rows_.begin() + from, rows_.begin() + to);
      std::vector<RowValues> values;
      // At either end of the table the slice can be empty; the source is then not asked, and the
      // caller gets S_OK with a row set of zero rows.
      if (!slice.empty())
        if (HRESULT hr = source_->values(slice, propIdsOf(columns_), &values); FAILED(hr))
          return hr;
      LPSRowSet set = nullptr;
      if (HRESULT hr = buildRowSet(values, count < 0, &set); FAILED(hr))
        return hr;
      // The position moves only once the row set is built, so a failed call can be repeated
      // without skipping rows.
      if (!(flags & TBL_NOADVANCE))
        position_ = count >= 0 ? to : from;
      *out = set;
      return S_OK;
    });
  }
  STDMETHODIMP Abort() override { return S_OK; }
  STDMETHODIMP ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP WaitForCompletion(ULONG, ULONG, ULONG* status) override {
    if (status)
      *status = TBLSTAT_COMPLETE;
    return S_OK;
  }
  STDMETHODIMP GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override {
    return MAPI_E_NO_SUPPORT;
  }

private:
  // Every call that does real work starts here. A fault rule that matches the interface, the
  // owner's display name and the call name ends it before the body runs, so table state is
  // untouched. The display name is read without the mutex, which relies on source_ staying the
  // same after construction.
  template <typename Body> HRESULT guarded(const char* call, Body&& body) {
    if (HRESULT hr = faultFor("IMAPITable", source_->displayName(), call); FAILED(hr))
      return hr;
    return guardEntry(call, std::forward<Body>(body));
  }

  // Reduces tags to distinct property ids in first-seen order, so a property listed with two types
  // is fetched once. An empty result means every value to RowSource::values.
  static std::vector<ULONG> propIdsOf(const std::vector<ULONG>& tags) {
    std::vector<ULONG> ids;
    for (ULONG tag : tags)
      if (std::find(ids.begin(), ids.end(), PROP_ID(tag)) == ids.end())
        ids.push_back(PROP_ID(tag));
    return ids;
  }

  // The returned function refers to the row rather than copying it, so the row must outlive it. It
  // looks up by id and ignores the type in the tag.
  static PropLookup lookupOf(const RowValues& row) {
    return [&row](ULONG tag) -> const PropValue* {
      auto it = row.find(PROP_ID(tag));
      return it == row.end() ? nullptr : &it->second;
    };
  }

  // Call with the mutex held and after load, since it reads position_ and the size of rows_.
  HRESULT bookmarkPosition(BOOKMARK origin, LONGLONG* out) {
    if (origin == BOOKMARK_BEGINNING)
      *out = 0;
    else if (origin == BOOKMARK_CURRENT)
      *out = static_cast<LONGLONG>(position_);
    else if (origin == BOOKMARK_END)
      *out = static_cast<LONGLONG>(rows_.size());
    else {
      auto it = bookmarks_.find(origin);
      if (it == bookmarks_.end())
        return MAPI_E_INVALID_BOOKMARK;
      *out = static_cast<LONGLONG>(std::min(it->second, rows_.size()));
    }
    return S_OK;
  }

  // Takes the rows from the source, then applies the restriction and the sort order.
  HRESULT load() {
    if (loaded_)
      return S_OK;
    // The new list is built in a local and moved into rows_ last, so a failure at any step leaves
    // the old rows, position and loaded_ as they were. The caller must hold the mutex.
    std::vector<RowKey> keys;
    if (HRESULT hr = source_->keys(&keys); FAILED(hr))
      return hr;
    // With neither a restriction nor a sort order, the keys are used in the source's natural order
    // and no values are read.
    if (restriction_ || !sort_.empty()) {
      std::vector<ULONG> tags;
      if (restriction_)
        restriction_->collectTags(&tags);
      for (const SortKey& key : sort_)
        tags.push_back(key.tag);
      std::vector<RowValues> values;
      if (HRESULT hr = source_->values(keys, propIdsOf(tags), &values); FAILED(hr))
        return hr;
      // Holds indexes rather than keys, because an index reaches both keys[i] and values[i]; the
      // source must return one entry per key, in the same order.
      std::vector<size_t> order;
      for (size_t i = 0; i < keys.size(); ++i)
        if (!restriction_ || restriction_->matches(lookupOf(values[i])))
          order.push_back(i);
      // The stable sort leaves rows with equal sort keys in their natural order.
      if (!sort_.empty())
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
          return compareRows(sort_, lookupOf(values[a]), lookupOf(values[b])) < 0;
        });
      std::vector<RowKey> kept;
      kept.reserve(order.size());
      for (size_t i : order)
        kept.push_back(keys[i]);
      keys = std::move(kept);
    }
    rows_ = std::move(keys);
    position_ = 0; // the first load, Restrict and SortTable start at the beginning
    loaded_ = true;
    return S_OK;
  }

  HRESULT buildRowSet(const std::vector<RowValues>& values, bool reversed, LPSRowSet* out) {
    void* block = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(values.size())), &block)))
      return MAPI_E_NOT_ENOUGH_MEMORY;
    auto* set = static_cast<SRowSet*>(block);
    // cRows counts only finished rows, which is what lets freeRowSet clean up a half-built set. It
    // is raised at the end of each pass.
    set->cRows = 0;
    for (size_t n = 0; n < values.size(); ++n) {
      // With 3 values and reversed set, n = 0, 1, 2 picks rows 2, 1, 0.
      const RowValues& row = values[reversed ? values.size() - 1 - n : n];
      void* props = nullptr;
      if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(columns_.size() * sizeof(SPropValue)),
                                    &props))) {
        freeRowSet(set);
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
      auto* array = static_cast<SPropValue*>(props);
      for (size_t c = 0; c < columns_.size(); ++c) {
        HRESULT hr = copyToSPropValue(columnValue(row, columns_[c], unicode_), &array[c], props);
        if (FAILED(hr)) {
          // The row being built isn't counted in cRows yet, so its buffer must be freed separately
          // from the set.
          MAPIFreeBuffer(props);
          freeRowSet(set);
          return hr;
        }
      }
      set->aRow[n].ulAdrEntryPad = 0;
      set->aRow[n].cValues = static_cast<ULONG>(columns_.size());
      set->aRow[n].lpProps = array;
      set->cRows = static_cast<ULONG>(n + 1);
    }
    *out = set;
    return S_OK;
  }

  // Each row's properties are a buffer of their own, so they are freed before the set that points
  // to them.
  static void freeRowSet(SRowSet* set) {
    for (ULONG i = 0; i < set->cRows; ++i)
      MAPIFreeBuffer(set->aRow[i].lpProps);
    MAPIFreeBuffer(set);
  }

  std::mutex mutex_; // guards everything below
  std::unique_ptr<RowSource> source_;
  std::vector<ULONG> columns_;
  std::unique_ptr<Restriction> restriction_;
  std::vector<SortKey> sort_;
  std::vector<RowKey> rows_;
  // Index of the next row to read, from 0 to rows_.size(); the size itself means the end.
  size_t position_ = 0;
  // False until the first load, and again after Restrict or SortTable until load succeeds.
  bool loaded_ = false;
  bool unicode_ = false;
  std::map<BOOKMARK, size_t> bookmarks_;
  // Starts just above the predefined bookmarks, which FreeBookmark and bookmarkPosition tell apart
  // by value.
  BOOKMARK nextBookmark_ = BOOKMARK_END + 1;
};

} // namespace

FixedRowSource::FixedRowSource(std::vector<ULONG> columns, std::vector<RowValues> rows,
                               std::string displayName)
    : columns_(std::move(columns)), rows_(std::move(rows)), displayName_(std::move(displayName)) {}

HRESULT FixedRowSource::keys(std::vector<RowKey>* out) {
  out->resize(rows_.size());
  // A key is simply the row's index: three rows give 0, 1, 2. values relies on this.
  std::iota(out->begin(), out->end(), 0);
  return S_OK;
}

// Returns one entry per key, even when the row has none of the requested properties, because
// callers match entries to keys by index. A key out of range fails the whole call and leaves the
// earlier rows in out.
HRESULT FixedRowSource::values(const std::vector<RowKey>& keys, const std::vector<ULONG>& propIds,
                               std::vector<RowValues>* out) {
  out->clear();
  for (RowKey key : keys) {
    if (key < 0 || static_cast<size_t>(key) >= rows_.size())
      return MAPI_E_NOT_FOUND;
    const RowValues& row = rows_[static_cast<size_t>(key)];
    if (propIds.empty()) {
      out->push_back(row);
      continue;
    }
    RowValues some;
    for (ULONG id : propIds) {
      // Missing properties are left out rather than stored as errors; columnValue makes the error
      // when a column asks for one.
      auto it = row.find(id);
      if (it != row.end())
        some.emplace(id, it->second);
    }
    out->push_back(std::move(some));
  }
  return S_OK;
}

// On success the caller owns one reference to the table and releases it; on failure a non-null
// table pointer is set to null.
HRESULT createTable(std::unique_ptr<RowSource> source, IMAPITable** table, bool unicode) {
  if (!table)
    return MAPI_E_INVALID_PARAMETER;
  *table = nullptr;
  auto object = com::makeObject<Table, IMAPITable>(std::move(source), unicode);
  if (!object)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  *table = object.detach();
  return S_OK;
}

// Applies to the whole process; 0 brings back the built-in batch size.
void setQueryRowsLimit(ULONG rows) { rowsLimit() = rows; }
ULONG queryRowsLimit() { return rowsLimit(); }

} // namespace platform::mapi
