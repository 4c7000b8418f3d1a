// platform/mapi/restriction.cpp - copying and evaluating restrictions; row order

#include "platform/mapi/restriction.h"

#include "platform/mapi/mapi_error.h"

#include <algorithm>

namespace platform::mapi {
namespace {

// Limits the recursion in Copier, and with it that of matches and collectTags, which walk the
// copied tree. The root has depth 0, so 65 levels are accepted and the next fails.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxSortKeys = 64;

bool isStringType(ULONG type) { return type == PT_STRING8 || type == PT_UNICODE; }

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string folded(std::string text) {
  // Folding byte by byte leaves multi-byte UTF-8 characters intact, since all their bytes are 0x80
  // or above.
  for (char &c : text)
    c = fold(c);
  return text;
}

// The single values of `value` (one for single-valued properties), as separate
// PropValues of the base type.
std::vector<PropValue> instancesOf(const PropValue &value) {
  if (!value.isMultiValued())
    return {value};
  // A multi-valued property without values yields an empty vector, so no content or property test
  // on it can find a match.
  std::vector<PropValue> out;
  ULONG base = value.type() & ~MV_FLAG;
  ULONG tag = CHANGE_PROP_TYPE(value.tag, base);
  for (size_t i = 0; i < value.count(); ++i) {
    PropValue one;
    one.tag = tag;
    // The list that is filled tells the kind of value. Within the loop count() is above 0, so one
    // of the lists has an entry at `i`.
    if (!value.integers.empty())
      one.integer = value.integers[i];
    else if (!value.reals.empty())
      one.real = value.reals[i];
    else if (base == PT_UNICODE)
      one.wide = value.wideList[i];
    else
      one.bytes = value.byteList[i];
    out.push_back(std::move(one));
  }
  return out;
}

// Brings a row value and a test value to one type for comparison: strings to the
// 8-bit form, anything else unchanged. False when they cannot be compared.
bool comparable(const PropValue &row, const PropValue &test, PropValue *a, PropValue *b) {
  if (isStringType(row.type()) && isStringType(test.type())) {
    *a = makeString(CHANGE_PROP_TYPE(row.tag, PT_STRING8), stringOf(row));
    *b = makeString(CHANGE_PROP_TYPE(test.tag, PT_STRING8), stringOf(test));
    return true;
  }
  // Numbers of different types are not converted: a PT_LONG row value never matches a PT_I8 test
  // value, not even with RELOP_NE.
  if (row.type() != test.type())
    return false;
  *a = row;
  *b = test;
  return true;
}

bool relopHolds(ULONG relop, int c) {
  switch (relop) {
  case RELOP_LT:
    return c < 0;
  case RELOP_LE:
    return c <= 0;
  case RELOP_GT:
    return c > 0;
  case RELOP_GE:
    return c >= 0;
  case RELOP_EQ:
    return c == 0;
  case RELOP_NE:
    return c != 0;
  default:
    return false;
  }
}

bool contentMatches(ULONG fuzzy, const PropValue &row, const PropValue &test) {
  std::string haystack;
  std::string needle;
  if (isStringType(row.type()) && isStringType(test.type())) {
    haystack = stringOf(row);
    needle = stringOf(test);
  } else if (row.type() == PT_BINARY && test.type() == PT_BINARY) {
    haystack = row.bytes;
    needle = test.bytes;
  } else {
    return false;
  }
  // Binary values skip folding, so the flags cannot make two different bytes equal.
  if ((fuzzy & (FL_IGNORECASE | FL_LOOSE)) && row.type() != PT_BINARY) {
    haystack = folded(std::move(haystack));
    needle = folded(std::move(needle));
  }
  // The low 16 bits choose the kind of match; the case flags sit above them and are masked off
  // here.
  switch (fuzzy & 0xFFFF) {
  case FL_SUBSTRING:
    // An empty needle is found at position 0, so it matches any text.
    return haystack.find(needle) != std::string::npos;
  case FL_PREFIX:
    // compare() stops at the end of a shorter haystack, so "ab" against the prefix "abc" is simply
    // unequal and needs no length check.
    return haystack.compare(0, needle.size(), needle) == 0;
  default:
    return haystack == needle;
  }
}

} // namespace

HRESULT Restriction::copy(const SRestriction *in, std::unique_ptr<Restriction> *out) {
  // Clearing first means a failure leaves *out null. A null `in` also gives null, but with S_OK,
  // so callers must tell the two apart by the result.
  out->reset();
  if (!in)
    return S_OK;
  // As a local class of a member function, Copier may write the private members of Restriction.
  struct Copier {
    HRESULT operator()(const SRestriction &from, Restriction &to, int depth) {
      if (depth > kMaxDepth)
        return MAPI_E_TOO_COMPLEX;
      to.type_ = from.rt;
      switch (from.rt) {
      case RES_AND:
      case RES_OR: {
        // The AND and OR structures have the same layout, a count and a pointer, so both are read
        // through resAnd.
        const SAndRestriction &list = from.res.resAnd;
        if (list.cRes && !list.lpRes)
          return MAPI_E_INVALID_PARAMETER;
        to.children_.resize(list.cRes);
        for (ULONG i = 0; i < list.cRes; ++i)
          if (HRESULT hr = (*this)(list.lpRes[i], to.children_[i], depth + 1); FAILED(hr))
            return hr;
        return S_OK;
      }
      case RES_NOT:
        if (!from.res.resNot.lpRes)
          return MAPI_E_INVALID_PARAMETER;
        // matches reads children_[0] of a NOT without checking, so this child must always be
        // created.
        to.children_.resize(1);
        return (*this)(*from.res.resNot.lpRes, to.children_[0], depth + 1);
      case RES_COMMENT:
        // A comment may come without a nested restriction. It then has no child, and matches takes
        // it as true.
        if (!from.res.resComment.lpRes)
          return S_OK;
        to.children_.resize(1);
        return (*this)(*from.res.resComment.lpRes, to.children_[0], depth + 1);
      case RES_CONTENT:
        if (!from.res.resContent.lpProp)
          return MAPI_E_INVALID_PARAMETER;
        // `relop_` holds the fuzzy level for this type and the bitmask operator for RES_BITMASK,
        // so its meaning depends on `type_`.
        to.relop_ = from.res.resContent.ulFuzzyLevel;
        to.tag_ = from.res.resContent.ulPropTag;
        return propValueFromSPropValue(*from.res.resContent.lpProp, &to.value_);
      case RES_PROPERTY:
        if (!from.res.resProperty.lpProp)
          return MAPI_E_INVALID_PARAMETER;
        if (from.res.resProperty.relop > RELOP_NE)
          return MAPI_E_TOO_COMPLEX;
        to.relop_ = from.res.resProperty.relop;
        to.tag_ = from.res.resProperty.ulPropTag;
        return propValueFromSPropValue(*from.res.resProperty.lpProp, &to.value_);
      case RES_COMPAREPROPS:
        if (from.res.resCompareProps.relop > RELOP_NE)
          return MAPI_E_TOO_COMPLEX;
        to.relop_ = from.res.resCompareProps.relop;
        to.tag_ = from.res.resCompareProps.ulPropTag1;
        to.tag2_ = from.res.resCompareProps.ulPropTag2;
        return S_OK;
      case RES_BITMASK:
        to.relop_ = from.res.resBitMask.relBMR;
        to.tag_ = from.res.resBitMask.ulPropTag;
        to.number_ = from.res.resBitMask.ulMask;
        return S_OK;
      case RES_SIZE:
        if (from.res.resSize.relop > RELOP_NE)
          return MAPI_E_TOO_COMPLEX;
        to.relop_ = from.res.resSize.relop;
        to.tag_ = from.res.resSize.ulPropTag;
        to.number_ = from.res.resSize.cb;
        return S_OK;
      case RES_EXIST:
        to.tag_ = from.res.resExist.ulPropTag;
        return S_OK;
      default:
        return MAPI_E_TOO_COMPLEX;
      }
    }
  };
  auto copy = std::make_unique<Restriction>();
  if (HRESULT hr = Copier{}(*in, *copy, 0); FAILED(hr))
    return hr;
  *out = std::move(copy);
  return S_OK;
}

bool Restriction::matches(const PropLookup &lookup) const {
  switch (type_) {
  case RES_AND:
    // An AND without children is true and an OR without children is false. Both stop at the first
    // child that settles the result.
    return std::all_of(children_.begin(), children_.end(),
                       [&](const Restriction &r) { return r.matches(lookup); });
  case RES_OR:
    return std::any_of(children_.begin(), children_.end(),
                       [&](const Restriction &r) { return r.matches(lookup); });
  case RES_NOT:
    // A missing property makes the inner test false, so NOT around it is true for rows that lack
    // the property.
    return !children_[0].matches(lookup);
  case RES_COMMENT:
    return children_.empty() || children_[0].matches(lookup);
  case RES_EXIST: {
    const PropValue *value = lookup(tag_);
    return value && !value->isError();
  }
  default:
    break;
  }
  const PropValue *value = lookup(tag_);
  // All remaining tests need a value, so an absent one fails even RELOP_NE.
  if (!value || value->isError())
    return false;
  switch (type_) {
  case RES_CONTENT:
    for (const PropValue &one : instancesOf(*value))
      if (contentMatches(relop_, one, value_))
        return true;
    return false;
  case RES_PROPERTY: {
    // A multi-valued test value compares against the whole property.
    std::vector<PropValue> candidates =
        value_.isMultiValued() ? std::vector<PropValue>{*value} : instancesOf(*value);
    // One matching value is enough: a property holding {1, 2} satisfies "not equal to 1" through
    // its 2.
    for (const PropValue &one : candidates) {
      PropValue a, b;
      if (comparable(one, value_, &a, &b) &&
          relopHolds(relop_, compareValues(a, b, isStringType(a.type()))))
        return true;
    }
    return false;
  }
  case RES_COMPAREPROPS: {
    // `value` is still read after this second call, so `lookup` must keep its first result valid.
    const PropValue *other = lookup(tag2_);
    PropValue a, b;
    if (!other || other->isError() || !comparable(*value, *other, &a, &b))
      return false;
    return relopHolds(relop_, compareValues(a, b, isStringType(a.type())));
  }
  case RES_BITMASK: {
    if (value->type() != PT_LONG)
      return false;
    // With value 6 and mask 4 the result is 4, so `zero` is false: BMR_EQZ fails and the other
    // operator holds.
    bool zero = (static_cast<ULONG>(value->integer) & number_) == 0;
    return relop_ == BMR_EQZ ? zero : !zero;
  }
  case RES_SIZE: {
    ULONG size = valueSize(*value);
    return relopHolds(relop_, size < number_ ? -1 : (size > number_ ? 1 : 0));
  }
  default:
    return false;
  }
}

// Tags are appended without clearing the vector or removing duplicates, so a tag tested twice
// appears twice.
void Restriction::collectTags(std::vector<ULONG> *tags) const {
  if (tag_)
    tags->push_back(tag_);
  if (tag2_)
    tags->push_back(tag2_);
  for (const Restriction &child : children_)
    child.collectTags(tags);
}

HRESULT copySortOrder(const SSortOrderSet *in, std::vector<SortKey> *out) {
  if (!in)
    return MAPI_E_INVALID_PARAMETER;
  if (in->cSorts > kMaxSortKeys)
    return MAPI_E_TOO_COMPLEX;
  out->clear();
  for (ULONG i = 0; i < in->cSorts; ++i) {
    const SSortOrder &order = in->aSort[i];
    // TABLE_SORT_COMBINE is accepted but not kept in the key; only the direction is. An unknown
    // flag fails, leaving the keys before it in *out.
    if (order.ulOrder & ~(TABLE_SORT_DESCEND | TABLE_SORT_COMBINE))
      return MAPI_E_INVALID_PARAMETER;
    out->push_back({order.ulPropTag, (order.ulOrder & TABLE_SORT_DESCEND) != 0});
  }
  return S_OK;
}

int compareRows(const std::vector<SortKey> &keys, const PropLookup &a, const PropLookup &b) {
  for (const SortKey &key : keys) {
    const PropValue *x = a(key.tag);
    const PropValue *y = b(key.tag);
    bool hasX = x && !x->isError();
    bool hasY = y && !y->isError();
    int c = 0;
    // A row without the value sorts before one that has it. The sign is flipped for descending
    // keys, so there it comes last.
    if (hasX != hasY)
      c = hasX ? 1 : -1;
    else if (hasX) {
      PropValue p, q;
      // Values that cannot be brought to one type are ordered by type number, which keeps the sort
      // order consistent.
      c = comparable(*x, *y, &p, &q) ? compareValues(p, q, true) : compareValues(*x, *y, true);
    }
    if (c)
      return key.descending ? -c : c;
  }
  return 0;
}

} // namespace platform::mapi
