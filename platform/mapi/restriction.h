// platform/mapi/restriction.h - restrictions and sort orders kept and applied by tables
//
// A caller's SRestriction tree is copied into an owned Restriction when a table keeps
// it (Restrict, FindRow, a query with a restriction), and evaluated against rows
// through a lookup of a row's values. The rules are MAPI's:
// - a property that is missing never matches RES_PROPERTY, RES_CONTENT, RES_BITMASK,
//   RES_SIZE or RES_COMPAREPROPS (not even RELOP_NE); RES_EXIST tests presence only;
// - a multi-valued property matches a single-valued test when any of its values does;
// - 8-bit and wide strings compare with each other; RES_PROPERTY on strings ignores
//   ASCII case, as the Exchange store does; RES_CONTENT honours FL_IGNORECASE and
//   FL_LOOSE (which also ignores case), and matches FL_FULLSTRING, FL_SUBSTRING or
//   FL_PREFIX of strings and binaries;
// - RES_AND of nothing is true, RES_OR of nothing is false; RES_COMMENT is its inner
//   restriction (true without one).
// Failures: MAPI_E_INVALID_PARAMETER (null pointers, a null value), MAPI_E_TOO_COMPLEX
//   (unknown types, RES_SUBRESTRICTION, RELOP_RE, nesting deeper than 64).
#pragma once

#include "platform/mapi/mapi_defs.h"
#include "platform/mapi/prop_value.h"

#include <functional>
#include <memory>
#include <vector>

namespace platform::mapi {

// A row's value for a tag's property id (any type), or null when the row lacks it.
using PropLookup = std::function<const PropValue *(ULONG tag)>;

class Restriction {
public:
  // Copies `in`; *out is empty for a null `in` (no restriction).
  static HRESULT copy(const SRestriction *in, std::unique_ptr<Restriction> *out);

  bool matches(const PropLookup &lookup) const;

  // The property tags the restriction reads (for loading only the columns needed).
  void collectTags(std::vector<ULONG> *tags) const;

private:
  ULONG type_ = RES_AND;
  ULONG relop_ = 0; // relop, relBMR or fuzzy level
  ULONG tag_ = 0;
  ULONG tag2_ = 0;  // compare-props second tag
  ULONG number_ = 0; // mask or size
  PropValue value_;
  std::vector<Restriction> children_;
};

// A sort order set kept by a table.
struct SortKey {
  ULONG tag = 0;
  bool descending = false;
};

// Copies the sort keys (categories are kept as plain keys); MAPI_E_INVALID_PARAMETER
// for a null set, MAPI_E_TOO_COMPLEX for more than 64 keys.
HRESULT copySortOrder(const SSortOrderSet *in, std::vector<SortKey> *out);

// Orders two rows by the keys: a missing value sorts before any value; strings ignore
// ASCII case. Negative, 0 or positive.
int compareRows(const std::vector<SortKey> &keys, const PropLookup &a, const PropLookup &b);

} // namespace platform::mapi
