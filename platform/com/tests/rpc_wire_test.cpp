// platform/com/tests/rpc_wire_test.cpp - values on the wire: round trips and hostile input

#include "platform/com/rpc_wire_impl.h"

#include "platform/com/safearray.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using platform::com::Variant;
using platform::com::detail::Reader;
using platform::com::detail::Writer;

// Encodes value into a Writer and decodes those same bytes, reporting through hr. A failed write
// returns an empty Variant without attempting a read. Both calls get a null third argument, so
// values that need a marshaller cannot pass through here. The result outlives the local Writer and
// must therefore own its data.
Variant roundTrip(const VARIANT &value, HRESULT *hr) {
  Writer out;
  *hr = platform::com::detail::writeValue(out, value, nullptr);
  Variant back;
  if (FAILED(*hr))
    return back;
  Reader in(out.bytes());
  *hr = platform::com::detail::readValue(in, &back, nullptr);
  // A decode that leaves bytes over counts as a failure, so a reader and writer that disagree on a
  // length are caught even when the value looks right.
  if (SUCCEEDED(*hr) && !in.atEnd())
    *hr = E_FAIL;
  return back;
}

// Builds a three-element array with lower bound 1 that mixes a scalar, a string and a nested byte
// array, so one value exercises bounds, owned text and recursion.
Variant variantArray() {
  platform::com::SafeArray array(SafeArrayCreateVector(VT_VARIANT, 1, 3));
  Variant items[] = {Variant(LONG{7}), Variant(u"text"),
                     Variant::fromBytes(std::vector<BYTE>{9, 8})};
  for (LONG i = 0; i < 3; ++i) {
    // Indices are absolute, not offsets: with lower bound 1, items 0, 1 and 2 go to indices 1, 2
    // and 3.
    LONG index = i + 1;
    SafeArrayPutElement(array.get(), &index, &items[i]);
  }
  Variant value;
  value.vt = VT_ARRAY | VT_VARIANT;
  // detach gives up the SafeArray's ownership, leaving the Variant as the only owner; using get
  // here would free the array twice.
  value.parray = array.detach();
  return value;
}

TEST(RpcWire, ValuesRoundTripExactly) {
  const OLECHAR odd[] = {u'a', 0, u'b'};
  Variant withNul;
  withNul.vt = VT_BSTR;
  // The explicit length of 3 carries the embedded zero; SysAllocString would stop after the first
  // letter.
  withNul.bstrVal = SysAllocStringLen(odd, 3);
  Variant nullText;
  nullText.vt = VT_BSTR;
  Variant error;
  error.vt = VT_ERROR;
  error.scode = DISP_E_PARAMNOTFOUND;
  std::vector<BYTE> megabyte(1 << 20);
  // A fixed seed gives the same megabyte on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (auto &byte : megabyte)
    byte = static_cast<BYTE>(random());
  Variant cases[] = {Variant(),          Variant(LONG{-5}),
                     Variant(SHORT{-2}), Variant(BYTE{250}),
                     Variant(true),      Variant(2.75),
                     Variant(u"héllo"),  withNul,
                     nullText,           error,
                     variantArray(),     Variant::fromBytes(megabyte)};
  for (const auto &value : cases) {
    HRESULT hr = S_OK;
    Variant back = roundTrip(value, &hr);
    ASSERT_EQ(hr, S_OK) << "vt " << value.vt;
    Variant wantText, gotText;
    ASSERT_EQ(back.vt, value.vt);
    if (value.vt == VT_BSTR) {
      EXPECT_EQ(platform::com::bstrView(back.bstrVal), platform::com::bstrView(value.bstrVal));
      // Null is checked apart from the text, since comparing the views alone might not tell a null
      // string from an empty one.
      EXPECT_EQ(back.bstrVal == nullptr, value.bstrVal == nullptr) << "null stays null";
    } else if (value.vt == (VT_ARRAY | VT_UI1)) {
      EXPECT_EQ(*platform::com::bytesOfVariant(back), *platform::com::bytesOfVariant(value));
    } else if (value.vt == (VT_ARRAY | VT_VARIANT)) {
      LONG lower = 0;
      SafeArrayGetLBound(back.parray, 1, &lower);
      EXPECT_EQ(lower, 1) << "bounds travel";
      // With lower bound 1, index 3 is the last element, the nested bytes {9, 8}; reading it shows
      // that the elements before it were decoded at the right length.
      LONG index = 3;
      Variant inner;
      ASSERT_EQ(SafeArrayGetElement(back.parray, &index, &inner), S_OK);
      EXPECT_EQ(*platform::com::bytesOfVariant(inner), (std::vector<BYTE>{9, 8}));
    } else {
      // Compares all eight bytes of the value union, even for narrow types. For BYTE 250 the seven
      // bytes beyond the value must match too, so stray data there fails the test.
      EXPECT_EQ(std::memcmp(&back.llVal, &value.llVal, 8), 0) << "vt " << value.vt;
    }
  }
}

TEST(RpcWire, ReferencesTravelAsTheirValues) {
  BSTR text = SysAllocString(u"by ref");
  // A plain VARIANT has no destructor, and a by-reference value only borrows its target, so text
  // is freed by hand below.
  VARIANT reference;
  VariantInit(&reference);
  reference.vt = VT_BYREF | VT_BSTR;
  reference.pbstrVal = &text;
  HRESULT hr = S_OK;
  Variant back = roundTrip(reference, &hr);
  ASSERT_EQ(hr, S_OK);
  // The VT_BYREF flag is dropped on the way: the receiver gets its own string, not a pointer into
  // the sender.
  EXPECT_EQ(back.vt, VT_BSTR);
  EXPECT_EQ(platform::com::bstrView(back.bstrVal), u"by ref");
  SysFreeString(text);

  VARIANT object;
  VariantInit(&object);
  object.vt = VT_UNKNOWN;
  object.punkVal = reinterpret_cast<IUnknown *>(&object); // never touched: no marshaller
  Writer out;
  EXPECT_EQ(platform::com::detail::writeValue(out, object, nullptr), RPC_E_CLIENT_CANTMARSHAL_DATA);
}

// Flattens a writer's segments in order, for comparison with a copying writer. Segments may point
// into the caller's values, so those must still be alive here.
std::vector<std::uint8_t> joined(const Writer &out) {
  std::vector<std::uint8_t> all;
  for (auto segment : out.segments())
    all.insert(all.end(), segment.begin(), segment.end());
  return all;
}

// Tells by address whether an array's data sits inside the wire buffer, that is, whether it was
// lent or copied. The range is half-open, so the address just past the end counts as outside.
bool liesWithin(const void *place, std::span<const std::uint8_t> data) {
  auto *at = static_cast<const std::uint8_t *>(place);
  return at >= data.data() && at < data.data() + data.size();
}

// A writer that keeps large runs where they lie sends the same bytes as one that
// copies them; a reader that lends makes large byte arrays over its own data, and
// only those: an array it lends is never freed with it, and its copies own their data.
TEST(RpcWire, LargeRunsAreSentFromWhereTheyLieAndLentToTheReader) {
  // Five bytes over the threshold makes this array a large run whose length is not simply the
  // threshold itself.
  std::vector<BYTE> large(platform::com::detail::kLargeRunBytes + 5);
  std::mt19937 random(5);
  for (auto &byte : large)
    byte = static_cast<BYTE>(random());
  Variant items[] = {Variant::fromBytes(std::vector<BYTE>{1, 2, 3}), Variant::fromBytes(large),
                     Variant(std::u16string(platform::com::detail::kLargeRunBytes, u'q')),
                     Variant(LONG{42}), Variant::fromBytes(large)};
  for (const auto &item : items) {
    SCOPED_TRACE(item.vt);
    Writer copied, kept(true);
    ASSERT_EQ(platform::com::detail::writeValue(copied, item, nullptr), S_OK);
    ASSERT_EQ(platform::com::detail::writeValue(kept, item, nullptr), S_OK);
    EXPECT_EQ(joined(kept), copied.bytes());
    EXPECT_EQ(kept.size(), copied.size());
  }
  // All five values go through one writer, so large runs are interleaved with small ones; a run
  // emitted out of turn would show only here, not in the single-value pass above.
  Writer mixed(true);
  for (const auto &item : items)
    ASSERT_EQ(platform::com::detail::writeValue(mixed, item, nullptr), S_OK);
  Writer flat;
  for (const auto &item : items)
    ASSERT_EQ(platform::com::detail::writeValue(flat, item, nullptr), S_OK);
  ASSERT_EQ(joined(mixed), flat.bytes()) << "runs and small values keep their order";
  bool sentInPlace = false;
  // Equal bytes cannot prove that nothing was copied, so the test looks for a segment that starts
  // at the source array's own pointer.
  for (auto segment : mixed.segments())
    sentInPlace = sentInPlace || segment.data() == items[1].parray->pvData;
  EXPECT_TRUE(sentInPlace) << "the large array goes out from its own data";

  const auto &wire = flat.bytes();
  for (bool lend : {false, true}) {
    SCOPED_TRACE(lend ? "lending" : "copying");
    Reader in(wire);
    in.lendLarge(lend);
    // Lent arrays point into wire, which is declared outside the loop and so outlives them.
    Variant back[5];
    for (auto &value : back)
      ASSERT_EQ(platform::com::detail::readValue(in, &value, nullptr), S_OK);
    ASSERT_TRUE(in.atEnd());
    EXPECT_EQ(*platform::com::bytesOfVariant(back[1]), large);
    EXPECT_EQ(*platform::com::bytesOfVariant(back[0]), (std::vector<BYTE>{1, 2, 3}));
    EXPECT_EQ(liesWithin(back[1].parray->pvData, wire), lend);
    EXPECT_FALSE(liesWithin(back[0].parray->pvData, wire)) << "a small array is copied";
    SAFEARRAYBOUND more{static_cast<ULONG>(large.size() + 1), 0};
    // Growing by one element needs new storage, which an owned array can get but a lent one must
    // refuse, as its data belongs to the reader.
    EXPECT_EQ(SafeArrayRedim(back[1].parray, &more) == S_OK, !lend)
        << "a lent array keeps its size";
    Variant copy;
    ASSERT_EQ(VariantCopy(&copy, &back[4]), S_OK);
    EXPECT_FALSE(liesWithin(copy.parray->pvData, wire));
    back[4] = Variant(); // a lent array goes without freeing the reader's data
    EXPECT_EQ(*platform::com::bytesOfVariant(copy), large);
  }
}

// Every cut of a valid encoding, every flipped byte and every lying count must fail
// cleanly (or decode to something valid), never crash or allocate wildly.
TEST(RpcWire, HostileInputFailsCleanly) {
  Writer out;
  Variant nested = variantArray();
  ASSERT_EQ(platform::com::detail::writeValue(out, nested, nullptr), S_OK);
  const auto &bytes = out.bytes();
  // Tries each proper prefix, from no bytes to all but the last. The bytes past the cut are still
  // in memory, so a reader that ignored its span's length would succeed here rather than crash.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Reader in(std::span(bytes.data(), cut));
    Variant value;
    EXPECT_TRUE(FAILED(platform::com::detail::readValue(in, &value, nullptr))) << "cut " << cut;
  }
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    // Each round starts from the valid encoding, so exactly one position is rewritten and damage
    // does not build up.
    std::vector<std::uint8_t> mutated = bytes;
    mutated[random() % mutated.size()] = static_cast<std::uint8_t>(random());
    Reader in(mutated);
    Variant value;
    platform::com::detail::readValue(in, &value, nullptr); // outcome free; no crash, no leak
  }
  // An array that claims four billion elements in a few bytes.
  Writer liar;
  liar.u16(VT_ARRAY | VT_UI1);
  liar.u8(1);
  liar.u16(1);
  // The count claims 4,294,967,280 one-byte elements, yet only the lower bound follows, so it has
  // to be rejected against the input that is left.
  liar.u32(0xFFFFFFF0u);
  liar.i32(0);
  Reader in(liar.bytes());
  Variant value;
  EXPECT_EQ(platform::com::detail::readValue(in, &value, nullptr), RPC_E_INVALID_DATA);
  // Variants nested deeper than allowed.
  Writer deep;
  // Each level is an array of one element, which is the next level. The chain of 20 ends in
  // VT_EMPTY, so it is the depth that must be refused, not a missing element.
  for (int level = 0; level < 20; ++level) {
    deep.u16(VT_ARRAY | VT_VARIANT);
    deep.u8(1);
    deep.u16(1);
    deep.u32(1);
    deep.i32(0);
  }
  deep.u16(VT_EMPTY);
  Reader deepIn(deep.bytes());
  EXPECT_EQ(platform::com::detail::readValue(deepIn, &value, nullptr), RPC_E_INVALID_DATA);
  // The writer replaces references with their values, so this type has to be built by hand to
  // reach the reader.
  Writer byref;
  byref.u16(VT_BYREF | VT_I4);
  byref.u32(1);
  Reader byrefIn(byref.bytes());
  EXPECT_EQ(platform::com::detail::readValue(byrefIn, &value, nullptr), RPC_E_INVALID_DATA)
      << "no pointer can arrive from outside";
}

} // namespace
