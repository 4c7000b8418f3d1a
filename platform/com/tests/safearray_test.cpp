// platform/com/tests/safearray_test.cpp - bounds, access locks, elements, resize, copy

#include "platform/com/safearray.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Walks a four-byte vector with lower bound 1 through bounds, locking and element access. The
// non-zero lower bound makes any mix-up of index and offset visible.
TEST(SafeArray, VectorBoundsAndAccess) {
  platform::com::SafeArray array(SafeArrayCreateVector(VT_UI1, 1, 4));
  ASSERT_TRUE(array);
  LONG lower = 0, upper = 0;
  ASSERT_EQ(SafeArrayGetLBound(array.get(), 1, &lower), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(array.get(), 1, &upper), S_OK);
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(upper, 4);
  // Dimensions are numbered from 1 and a vector has just one, so asking for the second is a bad
  // index.
  EXPECT_EQ(SafeArrayGetLBound(array.get(), 2, &lower), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetDim(array.get()), 1u);
  EXPECT_EQ(SafeArrayGetElemsize(array.get()), 1u);
  VARTYPE vt = VT_EMPTY;
  ASSERT_EQ(SafeArrayGetVartype(array.get(), &vt), S_OK);
  EXPECT_EQ(vt, VT_UI1);

  {
    // The guard holds a lock until the end of this block; the lock counts before and after depend
    // on that scope.
    platform::com::SafeArrayAccess access(array.get());
    ASSERT_EQ(access.result(), S_OK);
    EXPECT_EQ(access.count(), 4u);
    std::memcpy(access.data(), "wxyz", 4);
    EXPECT_EQ(array.get()->cLocks, 1u);
    SAFEARRAYBOUND bigger{8, 1};
    // A resize could move the data while access.data() still points at it, so it is refused as
    // long as a lock is held.
    EXPECT_EQ(SafeArrayRedim(array.get(), &bigger), DISP_E_ARRAYISLOCKED);
  }
  EXPECT_EQ(array.get()->cLocks, 0u);
  EXPECT_EQ(SafeArrayUnaccessData(array.get()), E_UNEXPECTED) << "no lock to give back";

  // Index 4 is offset 3, the 'z' copied in above. Indices 5 and 0 are the nearest ones outside
  // 1..4, so both edges are checked.
  LONG index = 4;
  BYTE value = 0;
  ASSERT_EQ(SafeArrayGetElement(array.get(), &index, &value), S_OK);
  EXPECT_EQ(value, 'z');
  index = 5;
  EXPECT_EQ(SafeArrayGetElement(array.get(), &index, &value), DISP_E_BADINDEX);
  index = 0;
  EXPECT_EQ(SafeArrayGetElement(array.get(), &index, &value), DISP_E_BADINDEX);
}

TEST(SafeArray, RedimKeepsDataAndLowerBound) {
  platform::com::SafeArray array =
      platform::com::SafeArray::fromBytes(std::vector<BYTE>{'a', 'b', 'c'});
  SAFEARRAYBOUND grown{6, 0};
  ASSERT_EQ(SafeArrayRedim(array.get(), &grown), S_OK);
  ASSERT_EQ(platform::com::safeArrayElementCount(array.get()), 6u);
  const BYTE *data = static_cast<const BYTE *>(array.get()->pvData);
  // The length is given as 6 because a string comparison would stop at the first zero and miss the
  // added elements.
  EXPECT_EQ(std::memcmp(data, "abc\0\0\0", 6), 0) << "new elements are zero";
  SAFEARRAYBOUND shrunk{2, 0};
  ASSERT_EQ(SafeArrayRedim(array.get(), &shrunk), S_OK);
  // pvData is read afresh, since a resize may move the storage and leave the earlier data pointer
  // stale.
  EXPECT_EQ(std::memcmp(array.get()->pvData, "ab", 2), 0);
  // Zero elements is a valid size: the array stays usable and reports a count of 0.
  SAFEARRAYBOUND none{0, 0};
  ASSERT_EQ(SafeArrayRedim(array.get(), &none), S_OK);
  EXPECT_EQ(platform::com::safeArrayElementCount(array.get()), 0u);
}

TEST(SafeArray, OwningElementsAreCopiedAndFreed) {
  platform::com::SafeArray variants(SafeArrayCreateVector(VT_VARIANT, 0, 2));
  platform::com::Variant text(u"hello");
  platform::com::Variant number(LONG{5});
  LONG i = 0;
  // The array stores its own copy, so text and number stay owned by their locals and number can be
  // stored twice.
  ASSERT_EQ(SafeArrayPutElement(variants.get(), &i, &text), S_OK);
  i = 1;
  ASSERT_EQ(SafeArrayPutElement(variants.get(), &i, &number), S_OK);
  i = 0;
  ASSERT_EQ(SafeArrayPutElement(variants.get(), &i, &number), S_OK) << "replacing frees the old";

  SAFEARRAY *copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(variants.get(), &copy), S_OK);
  // SafeArrayCopy hands back a raw pointer that the caller must destroy; the wrapper takes that
  // over.
  platform::com::SafeArray copied(copy);
  platform::com::Variant got;
  i = 1;
  ASSERT_EQ(SafeArrayGetElement(copied.get(), &i, &got), S_OK);
  EXPECT_EQ(got.vt, VT_I4);
  EXPECT_EQ(got.lVal, 5);

  platform::com::SafeArray strings(SafeArrayCreateVector(VT_BSTR, 0, 1));
  i = 0;
  platform::com::Bstr word(u"word");
  // A string is put by passing the BSTR itself, while variants and numbers are passed by address.
  // Getting one takes the address of a BSTR.
  ASSERT_EQ(SafeArrayPutElement(strings.get(), &i, word.get()), S_OK);
  BSTR element = nullptr;
  ASSERT_EQ(SafeArrayGetElement(strings.get(), &i, &element), S_OK);
  EXPECT_NE(element, word.get()) << "get gives a copy";
  EXPECT_EQ(platform::com::bstrView(element), u"word");
  // The copy from SafeArrayGetElement belongs to the caller, so it is freed here.
  SysFreeString(element);
}

TEST(SafeArray, MultipleDimensionsIndexRightmostFirst) {
  SAFEARRAYBOUND bounds[] = {{2, 0}, {3, 10}}; // [0..1][10..12], leftmost first
  platform::com::SafeArray array(SafeArrayCreate(VT_I4, 2, bounds));
  ASSERT_TRUE(array);
  LONG lower = 0;
  ASSERT_EQ(SafeArrayGetLBound(array.get(), 2, &lower), S_OK);
  EXPECT_EQ(lower, 10);
  LONG indices[] = {12, 1}; // rightmost first, as Windows takes them
  LONG value = 99;
  ASSERT_EQ(SafeArrayPutElement(array.get(), indices, &value), S_OK);
  LONG *data = static_cast<LONG *>(array.get()->pvData);
  // Index 12 is offset 2 in the right dimension and index 1 is offset 1 in the left one, which has
  // 2 elements: 1 + 2 * 2 = 5, the last of the six.
  EXPECT_EQ(data[1 + 2 * 2], 99) << "the leftmost index varies fastest";
}

TEST(SafeArray, RefusesBadInput) {
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0, 0x80000000u), nullptr) << "size cap";
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
  EXPECT_EQ(SafeArrayLock(nullptr), E_INVALIDARG);
  // A raw pointer is used because the test destroys the array itself. The refused destroy must
  // leave it intact, or the unlock and second destroy would touch freed memory.
  SAFEARRAY *array = SafeArrayCreateVector(VT_UI1, 0, 1);
  ASSERT_EQ(SafeArrayLock(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnlock(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
}

} // namespace

namespace {

// Arrays whose data is filled at once or lies elsewhere hold scalars only: an element
// that owns something (a string, an interface, a variant) must start out empty.
TEST(SafeArray, UnfilledAndBorrowedArraysHoldOnlyScalars) {
  SAFEARRAYBOUND bound{4, 1};
  BYTE place[16] = {};
  // Freeing such an element would follow whatever pointer its unset bytes happen to form, so both
  // creators return null for these types.
  for (VARTYPE owning : {VT_BSTR, VT_VARIANT, VT_DISPATCH, VT_UNKNOWN}) {
    SCOPED_TRACE(owning);
    EXPECT_EQ(platform::com::createUnfilledArray(owning, 1, &bound), nullptr);
    EXPECT_EQ(platform::com::createArrayOver(owning, 1, &bound, place), nullptr);
  }
  platform::com::SafeArray numbers(platform::com::createUnfilledArray(VT_I4, 1, &bound));
  ASSERT_TRUE(numbers);
  EXPECT_EQ(platform::com::safeArrayElementCount(numbers.get()), 4u);
  LONG index = 4, value = 77, back = 0;
  // The elements start with no defined content, so one is written before it is read; index 4 is
  // the last, given lower bound 1.
  ASSERT_EQ(SafeArrayPutElement(numbers.get(), &index, &value), S_OK);
  ASSERT_EQ(SafeArrayGetElement(numbers.get(), &index, &back), S_OK);
  EXPECT_EQ(back, 77);
}

} // namespace
