// platform/mapi/tests/restriction_test.cpp - restriction rules and row order

#include "platform/mapi/restriction.h"

#include "platform/mapi/mapi_error.h"
#include "platform/mapi/mapi_tags.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using platform::mapi::PropValue;
using platform::mapi::Restriction;

// A row: values by property id.
struct Row {
  // The key is the property id without its type, so a lookup for PR_DISPLAY_NAME_W finds the value
  // stored under PR_DISPLAY_NAME.
  std::map<ULONG, PropValue> values;
  // A second value with the same id replaces the first, even when its type differs.
  void add(PropValue v) { values[PROP_ID(v.tag)] = std::move(v); }
  // The returned function keeps a pointer to this row and hands out pointers into its map, so the
  // row must outlive both. A property the row lacks gives null.
  platform::mapi::PropLookup lookup() const {
    return [this](ULONG tag) -> const PropValue* {
      auto it = values.find(PROP_ID(tag));
      return it == values.end() ? nullptr : &it->second;
    };
  }
};

// PR_MESSAGE_SIZE and PR_ATTACH_SIZE are equal on purpose, for the case comparing two properties.
// PR_SUBJECT is left out because several cases need a missing property.
Row sampleRow() {
  Row row;
  row.add(platform::mapi::makeString(PR_DISPLAY_NAME, "Projects 2009"));
  row.add(platform::mapi::makeLong(PR_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_HASATTACH));
  row.add(platform::mapi::makeLong(PR_MESSAGE_SIZE, 100));
  row.add(platform::mapi::makeLong(PR_ATTACH_SIZE, 100));
  row.add(platform::mapi::makeBinary(PR_MDB_PROVIDER, "\x78\xB2\xFA\x70"));
  PropValue proxies;
  proxies.tag = PR_EMS_AB_PROXY_ADDRESSES;
  proxies.byteList = {"SMTP:a@example.test", "X400:c=US"};
  row.add(proxies);
  return row;
}

// These hold tags with zeroed values; a test must fill in Value before it uses one in a
// restriction.
struct Props {
  SPropValue name{PR_DISPLAY_NAME, 0, {}};
  SPropValue wideName{PR_DISPLAY_NAME_W, 0, {}};
  SPropValue size{PR_MESSAGE_SIZE, 0, {}};
  SPropValue provider{PR_MDB_PROVIDER, 0, {}};
  // Joins the multi-valued property's id to the single string type, so that one string is tested
  // against each item of the list.
  SPropValue proxy{PROP_TAG(PT_STRING8, PROP_ID(PR_EMS_AB_PROXY_ADDRESSES)), 0, {}};
};

// The restriction stores the pointer it is given, so the value must stay alive until the tree has
// been copied.
SRestriction content(SPropValue* value, ULONG fuzzy) {
  SRestriction r{};
  r.rt = RES_CONTENT;
  r.res.resContent = {fuzzy, value->ulPropTag, value};
  return r;
}

// A tag of 0 means the value's own tag is used.
SRestriction property(SPropValue* value, ULONG relop, ULONG tag = 0) {
  SRestriction r{};
  r.rt = RES_PROPERTY;
  r.res.resProperty = {relop, tag ? tag : value->ulPropTag, value};
  return r;
}

// Matching runs on the copy, so each case tests the copying as well. A failed copy is reported and
// counts as no match.
bool evaluate(SRestriction* r, const Row& row) {
  std::unique_ptr<Restriction> copy;
  EXPECT_EQ(Restriction::copy(r, &copy), S_OK);
  return copy && copy->matches(row.lookup());
}

TEST(Restriction, CaseTable) {
  Row row = sampleRow();
  Props p;
  p.name.Value.lpszA = const_cast<char*>("projects 2009");
  p.wideName.Value.lpszW = const_cast<WCHAR*>(u"Projects 2009");
  p.size.Value.l = 100;
  static BYTE providerBytes[] = {0x78, 0xB2, 0xFA, 0x70};
  p.provider.Value.bin = {4, providerBytes};
  // With case ignored this is a prefix of the row's first address but not of the second, so one
  // matching item is enough.
  p.proxy.Value.lpszA = const_cast<char*>("smtp:a@");
  SPropValue exact{PR_DISPLAY_NAME, 0, {}};
  exact.Value.lpszA = const_cast<char*>("Projects 2009");
  SPropValue prefix{PR_DISPLAY_NAME, 0, {}};
  prefix.Value.lpszA = const_cast<char*>("PROJ");
  SPropValue missing{PR_SUBJECT, 0, {}};
  missing.Value.lpszA = const_cast<char*>("x");

  SRestriction exist{};
  exist.rt = RES_EXIST;
  exist.res.resExist.ulPropTag = PR_SUBJECT;
  SRestriction bitmask{};
  bitmask.rt = RES_BITMASK;
  // The row's flags contain MSGFLAG_HASATTACH, so the masked result is non-zero; MSGFLAG_UNSENT
  // below is absent, so its masked result is zero.
  bitmask.res.resBitMask = {BMR_NEZ, PR_MESSAGE_FLAGS, MSGFLAG_HASATTACH};
  SRestriction bitmaskZero{};
  bitmaskZero.rt = RES_BITMASK;
  bitmaskZero.res.resBitMask = {BMR_EQZ, PR_MESSAGE_FLAGS, MSGFLAG_UNSENT};
  SRestriction sizeOf{};
  sizeOf.rt = RES_SIZE;
  // "Projects 2009" has 13 characters, and the terminator makes 14.
  sizeOf.res.resSize = {RELOP_EQ, PR_DISPLAY_NAME, 14};
  SRestriction compare{};
  compare.rt = RES_COMPAREPROPS;
  compare.res.resCompareProps = {RELOP_EQ, PR_MESSAGE_SIZE, PR_ATTACH_SIZE};

  SRestriction fullCase = content(&exact, FL_FULLSTRING);
  SRestriction fullNoCase = content(&p.name, FL_FULLSTRING);
  SRestriction fullIgnore = content(&p.name, FL_FULLSTRING | FL_IGNORECASE);
  SRestriction prefixIgnore = content(&prefix, FL_PREFIX | FL_IGNORECASE);
  SRestriction prefixCase = content(&prefix, FL_PREFIX);
  SRestriction wide = content(&p.wideName, FL_FULLSTRING);
  SRestriction multi = content(&p.proxy, FL_PREFIX | FL_IGNORECASE);
  SRestriction propEq = property(&p.size, RELOP_EQ);
  SRestriction propLt = property(&p.size, RELOP_LT);
  SRestriction binEq = property(&p.provider, RELOP_EQ);
  // The same lower-case value fails as a full-string content test without FL_IGNORECASE but
  // matches as a property test.
  SRestriction nameEqNoCase = property(&p.name, RELOP_EQ);
  SRestriction missingNe = property(&missing, RELOP_NE);
  SRestriction pair[2] = {fullCase, propEq};
  SRestriction andAll{};
  andAll.rt = RES_AND;
  andAll.res.resAnd = {2, pair};
  // The count stays zero from the initializer. An empty AND holds because no condition fails, and
  // an empty OR fails because no condition holds.
  SRestriction andNone{};
  andNone.rt = RES_AND;
  SRestriction orNone{};
  orNone.rt = RES_OR;
  SRestriction notExist{};
  notExist.rt = RES_NOT;
  notExist.res.resNot.lpRes = &exist;

  struct Case {
    const char* name;
    SRestriction* r;
    bool want;
  } cases[] = {
      {"full string keeps case", &fullCase, true},
      {"full string differs in case", &fullNoCase, false},
      {"full string ignoring case", &fullIgnore, true},
      {"prefix ignoring case", &prefixIgnore, true},
      {"prefix keeping case", &prefixCase, false},
      {"wide test on 8-bit value", &wide, true},
      {"any value of a multi-valued property", &multi, true},
      {"property equal", &propEq, true},
      {"property less than", &propLt, false},
      {"binary equal", &binEq, true},
      {"string property ignores case", &nameEqNoCase, true},
      {"missing property never matches, not even NE", &missingNe, false},
      {"exist on a missing property", &exist, false},
      {"not exist", &notExist, true},
      {"bitmask set", &bitmask, true},
      {"bitmask clear", &bitmaskZero, true},
      {"size counts the terminator", &sizeOf, true},
      {"compare two properties", &compare, true},
      {"and of both", &andAll, true},
      {"and of nothing", &andNone, true},
      {"or of nothing", &orNone, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evaluate(c.r, row), c.want) << c.name;
}

TEST(Restriction, RefusesBadTrees) {
  SRestriction noValue{};
  noValue.rt = RES_PROPERTY;
  noValue.res.resProperty = {RELOP_EQ, PR_SUBJECT, nullptr};
  SRestriction badList{};
  badList.rt = RES_AND;
  // Claims three conditions but gives no array to read them from.
  badList.res.resAnd = {3, nullptr};
  SRestriction sub{};
  // A kind that is not supported gives the same error as an unknown type number, not the one for
  // bad parameters.
  sub.rt = RES_SUBRESTRICTION;
  SRestriction unknown{};
  unknown.rt = 99;
  std::unique_ptr<Restriction> out;
  EXPECT_EQ(Restriction::copy(&noValue, &out), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(Restriction::copy(&badList, &out), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(Restriction::copy(&sub, &out), MAPI_E_TOO_COMPLEX);
  EXPECT_EQ(Restriction::copy(&unknown, &out), MAPI_E_TOO_COMPLEX);
  // A chain of 100 NOTs is too deep.
  std::vector<SRestriction> chain(100);
  // Stops one short of the end, so entries 0 to 98 each point at the next and entry 99 is left for
  // the line after the loop.
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].rt = RES_NOT;
    chain[i].res.resNot.lpRes = &chain[i + 1];
  }
  // An empty AND is valid by itself, so the refusal can come from the depth of the 99 NOTs above
  // it and not from a bad leaf.
  chain.back().rt = RES_AND;
  EXPECT_EQ(Restriction::copy(&chain[0], &out), MAPI_E_TOO_COMPLEX);
  // No restriction is valid input: the copy succeeds and the result is null, so callers must test
  // the pointer as well as the return code.
  EXPECT_EQ(Restriction::copy(nullptr, &out), S_OK);
  EXPECT_EQ(out, nullptr);
}

TEST(Restriction, RowOrder) {
  Row a, b, c;
  a.add(platform::mapi::makeString(PR_DISPLAY_NAME, "beta"));
  b.add(platform::mapi::makeString(PR_DISPLAY_NAME, "Alpha"));
  // The second member of a key is the descending flag, switched on further down to reverse the
  // same comparison.
  std::vector<platform::mapi::SortKey> keys{{PR_DISPLAY_NAME, false}};
  EXPECT_GT(platform::mapi::compareRows(keys, a.lookup(), b.lookup()), 0);
  // Row c has no values at all, and a row without the sort property comes before one that has it.
  EXPECT_LT(platform::mapi::compareRows(keys, c.lookup(), b.lookup()), 0) << "missing first";
  keys[0].descending = true;
  EXPECT_LT(platform::mapi::compareRows(keys, a.lookup(), b.lookup()), 0);
}

} // namespace
