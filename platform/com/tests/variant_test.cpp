// platform/com/tests/variant_test.cpp - VARIANT clear, copy and the conversion table

#include "platform/com/variant.h"

#include "platform/com/safearray.h"
#include "platform/com/stream.h"

#include <gtest/gtest.h>

namespace {

using platform::com::Variant;

// A failed conversion gives its code in angle brackets, so a mismatch in the table shows the error
// instead of an empty string.
std::string textOf(const VARIANT &v) {
  auto text = platform::com::textOfVariant(v);
  return text ? *text : "<" + std::to_string(text.code()) + ">";
}

TEST(Variant, ChangeTypeTable) {
  // One conversion per row. The numeric rows test the edges of the target type: 2147483647 fits
  // VT_I4 and one more overflows, while 255 fits VT_UI1 and 256 and -1 do not. Halves round to the
  // even neighbour, so 2.5 gives 2 and 3.5 gives 4; the text "1.5" gives 2 likewise. VARIANT true
  // is -1 as a number.
  struct Case {
    const char *name;
    Variant source;
    VARTYPE target;
    HRESULT want;
    std::string wantText; // the result's text form when want is S_OK
  };
  Case cases[] = {
      {"I4 to BSTR", Variant(LONG{-42}), VT_BSTR, S_OK, "-42"},
      {"BSTR to I4", Variant(u" 17 "), VT_I4, S_OK, "17"},
      {"BSTR not a number", Variant(u"12x"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"BSTR empty to I4", Variant(u""), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"BSTR beyond I4", Variant(u"2147483648"), VT_I4, DISP_E_OVERFLOW, ""},
      {"BSTR I4 max", Variant(u"2147483647"), VT_I4, S_OK, "2147483647"},
      {"I4 beyond UI1", Variant(LONG{256}), VT_UI1, DISP_E_OVERFLOW, ""},
      {"I4 below UI1", Variant(LONG{-1}), VT_UI1, DISP_E_OVERFLOW, ""},
      {"I4 UI1 max", Variant(LONG{255}), VT_UI1, S_OK, "255"},
      {"I4 beyond I2", Variant(LONG{32768}), VT_I2, DISP_E_OVERFLOW, ""},
      {"BOOL to I4", Variant(true), VT_I4, S_OK, "-1"},
      {"I4 to BOOL", Variant(LONG{7}), VT_BOOL, S_OK, "True"},
      {"zero to BOOL", Variant(LONG{0}), VT_BOOL, S_OK, "False"},
      {"text true to BOOL", Variant(u"TRUE"), VT_BOOL, S_OK, "True"},
      {"text 0 to BOOL", Variant(u"0"), VT_BOOL, S_OK, "False"},
      {"text word to BOOL", Variant(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, ""},
      {"R8 half to even 2.5", Variant(2.5), VT_I4, S_OK, "2"},
      {"R8 half to even 3.5", Variant(3.5), VT_I4, S_OK, "4"},
      {"R8 negative half", Variant(-2.5), VT_I4, S_OK, "-2"},
      {"text real to I4", Variant(u"1.5"), VT_I4, S_OK, "2"},
      {"EMPTY to I4", Variant(), VT_I4, S_OK, "0"},
      {"EMPTY to BSTR", Variant(), VT_BSTR, S_OK, ""},
      {"NULL to I4",
       [] {
         // Sets the type by hand, since VT_NULL carries no value.
         Variant v;
         v.vt = VT_NULL;
         return v;
       }(),
       VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"I4 to NULL", Variant(LONG{1}), VT_NULL, DISP_E_TYPEMISMATCH, ""},
      {"array to I4", Variant::fromBytes(std::vector<BYTE>{1, 2}), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"bad target", Variant(LONG{1}), VARTYPE{99}, DISP_E_BADVARTYPE, ""},
      {"UI1 to I2", Variant(BYTE{200}), VT_I2, S_OK, "200"},
  };
  for (auto &c : cases) {
    Variant out;
    // Each row converts into a fresh empty Variant, so the check for VT_EMPTY after a failure
    // shows that nothing was stored.
    HRESULT hr = VariantChangeType(&out, &c.source, 0, c.target);
    EXPECT_EQ(hr, c.want) << c.name;
    if (SUCCEEDED(hr) && SUCCEEDED(c.want)) {
      EXPECT_EQ(out.vt, c.target) << c.name;
      // The "True" and "False" of the table come from textOf, not from a conversion to VT_BSTR,
      // which without a flag writes -1 for true.
      EXPECT_EQ(textOf(out), c.wantText) << c.name;
    } else {
      EXPECT_EQ(out.vt, VT_EMPTY) << c.name << ": a failed conversion leaves the target";
    }
  }
}

TEST(Variant, BoolTextFollowsTheFlag) {
  Variant yes(true);
  Variant text;
  ASSERT_EQ(VariantChangeType(&text, &yes, 0, VT_BSTR), S_OK);
  EXPECT_EQ(platform::com::bstrView(text.bstrVal), u"-1");
  // Converts into the same Variant again, so the BSTR of the first call is replaced.
  ASSERT_EQ(VariantChangeType(&text, &yes, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(platform::com::bstrView(text.bstrVal), u"True");
}

TEST(Variant, ChangeTypeInPlaceAndThroughReferences) {
  Variant v(u"123");
  // Source and target are the same Variant, so the text must be read before it is freed to make
  // room for the number.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK) << "the BSTR is freed, not leaked";
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 123);

  LONG target = 9;
  // A plain VARIANT has no constructor or destructor, so VariantInit must run first. It merely
  // borrows target, which has to outlive it.
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  Variant out;
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(platform::com::bstrView(out.bstrVal), u"9");

  Variant inner(u"77");
  VARIANT outer;
  VariantInit(&outer);
  outer.vt = VT_BYREF | VT_VARIANT;
  outer.pvarVal = &inner;
  // Two steps in one call: the reference is followed to inner, and then its text "77" becomes a
  // number. The BSTR left in out by the previous conversion is replaced.
  ASSERT_EQ(VariantChangeType(&out, &outer, 0, VT_I2), S_OK);
  EXPECT_EQ(out.iVal, 77);
  EXPECT_EQ(VariantClear(&outer), S_OK) << "clearing a reference leaves its target alone";
  EXPECT_EQ(inner.vt, VT_BSTR);
}

TEST(Variant, CopyIsDeepAndClearFrees) {
  Variant original = Variant::fromBytes(std::vector<BYTE>{1, 2, 3});
  Variant copy(original);
  ASSERT_EQ(copy.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(copy.parray, original.parray);
  // Changing the copy's first byte must not show in the original, which proves that the elements
  // were copied as well as the array pointer.
  static_cast<BYTE *>(copy.parray->pvData)[0] = 9;
  EXPECT_EQ(static_cast<BYTE *>(original.parray->pvData)[0], 1);

  auto stream = platform::com::createMemoryStream();
  IUnknown *object = stream.get();
  // AddRef returns the new count, so subtracting one gives the count before the call. The Release
  // that follows undoes this probe, and the same pattern is used below.
  ULONG before = object->AddRef() - 1;
  object->Release();
  {
    Variant holder(object);
    Variant second = holder;
    // One reference is held by holder and one by its copy.
    EXPECT_EQ(object->AddRef() - 1, before + 2);
    object->Release();
  }
  EXPECT_EQ(object->AddRef() - 1, before) << "VariantClear releases interfaces";
  object->Release();

  VARIANT bad;
  VariantInit(&bad);
  // A type code that VARIANT does not define; both clearing and copying must report it.
  bad.vt = 0x7FF;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  Variant target;
  EXPECT_EQ(VariantCopy(&target, &bad), DISP_E_BADVARTYPE);
}

TEST(Variant, LockedArrayIsNotCleared) {
  Variant v = Variant::fromBytes(std::vector<BYTE>{5});
  void *data = nullptr;
  // Accessing the data locks the array until SafeArrayUnaccessData is called, and a locked array
  // must not be destroyed under its user.
  ASSERT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1) << "the value stays until the array is unlocked";
  ASSERT_EQ(SafeArrayUnaccessData(v.parray), S_OK);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(Variant, BytesOfEveryFormThePagesUse) {
  Variant array = Variant::fromBytes(std::vector<BYTE>{4, 5, 6});
  // Both references point into array and own nothing: one to the whole Variant, the other to its
  // parray field. The array must stay alive while they are used.
  VARIANT byRefVariant;
  VariantInit(&byRefVariant);
  byRefVariant.vt = VT_BYREF | VT_VARIANT;
  byRefVariant.pvarVal = &array;
  VARIANT byRefArray;
  VariantInit(&byRefArray);
  byRefArray.vt = VT_BYREF | VT_ARRAY | VT_UI1;
  byRefArray.pparray = &array.parray;
  // The cast gives the list elements one common type, because a braced list of Variant and VARIANT
  // pointers would not deduce.
  for (const VARIANT *v : {static_cast<VARIANT *>(&array), &byRefVariant, &byRefArray}) {
    auto bytes = platform::com::bytesOfVariant(*v);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(*bytes, (std::vector<BYTE>{4, 5, 6}));
  }
  // A plain number is not a byte array and has to be refused.
  EXPECT_FALSE(platform::com::bytesOfVariant(Variant(LONG{1})).ok());
}

} // namespace
