// platform/com/tests/property_bag_test.cpp - the in-memory bag: names, types, conversion

#include "platform/com/property_bag.h"

#include <gtest/gtest.h>

namespace {

using platform::com::Variant;

// One bag serves the whole test, so order matters: the two reads need the first write, and the
// closing name list holds just the names of the writes that came before it.
TEST(PropertyBag, ReadsBackWhatWasWritten) {
  auto bag = platform::com::createPropertyBag();
  ASSERT_TRUE(bag);
  Variant number(u"3");
  ASSERT_EQ(bag->Write(u"SMTPServerInstanceNumber", &number), S_OK);

  Variant asStored;
  ASSERT_EQ(bag->Read(u"smtpserverinstancenumber", &asStored, nullptr), S_OK)
      << "names match without case";
  EXPECT_EQ(asStored.vt, VT_BSTR) << "VT_EMPTY asks for the stored type";
  EXPECT_EQ(platform::com::bstrView(asStored.bstrVal), u"3");

  // The type already in the Variant is the request: LONG{0} makes it VT_I4, so the stored text "3"
  // comes back as 3.
  Variant asNumber(LONG{0});
  ASSERT_EQ(bag->Read(u"SMTPServerInstanceNumber", &asNumber, nullptr), S_OK);
  EXPECT_EQ(asNumber.vt, VT_I4) << "another type asks for a conversion";
  EXPECT_EQ(asNumber.lVal, 3);

  Variant missing;
  EXPECT_EQ(bag->Read(u"Absent", &missing, nullptr), E_INVALIDARG);
  Variant word(u"x");
  ASSERT_EQ(bag->Write(u"Word", &word), S_OK);
  // "x" has no numeric reading, so the name is found but the conversion fails, with a different
  // code from an absent name.
  Variant notNumber(LONG{0});
  EXPECT_EQ(bag->Read(u"Word", &notNumber, nullptr), DISP_E_TYPEMISMATCH);

  // The new value is a number where text was stored, yet names() still lists the first spelling,
  // once.
  Variant replaced(LONG{24575});
  ASSERT_EQ(bag->Write(u"smtpSERVERinstancenumber", &replaced), S_OK);
  EXPECT_EQ(bag->names(), (std::vector<std::u16string>{u"SMTPServerInstanceNumber", u"Word"}))
      << "a write under another case replaces the value";
}

} // namespace
