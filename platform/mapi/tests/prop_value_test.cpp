// platform/mapi/tests/prop_value_test.cpp - value copies, stored form, conversions, order

#include "platform/mapi/prop_value.h"

#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_error.h"
#include "platform/mapi/mapi_tags.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using platform::mapi::PropValue;

// Builds property values of many kinds and sends each through two other representations, the
// stored bytes and the MAPI SPropValue, expecting an equal value back. Both round-trip tests draw
// on the one sample list, so a kind added there is covered twice. The list's order matters,
// because the SPropValue test picks out the 8-bit subject by its index, 4. The remaining tests use
// small values made on the spot to check refused input, string conversion, sizes and ordering.
std::vector<PropValue> sampleValues() {
  PropValue mvLong;
  mvLong.tag = PROP_TAG(PT_MV_LONG, 0x6001);
  mvLong.integers = {1, -2, 0x7FFFFFFF};
  PropValue mvString;
  mvString.tag = PROP_TAG(PT_MV_STRING8, 0x6002);
  // The empty middle item checks that a list keeps entries of zero length instead of dropping or
  // merging them.
  mvString.byteList = {"a", "", "caf\xC3\xA9"};
  PropValue mvWide;
  mvWide.tag = PROP_TAG(PT_MV_UNICODE, 0x6003);
  mvWide.wideList = {u"x", u"\u00E9t\u00E9"};
  PropValue mvBinary;
  mvBinary.tag = PROP_TAG(PT_MV_BINARY, 0x6004);
  // The explicit length of 3 is needed because the data begins with a zero byte; built from the
  // literal alone, the string would end there and be empty.
  mvBinary.byteList = {std::string("\0\1\2", 3), ""};
  PropValue real;
  real.tag = PROP_TAG(PT_DOUBLE, 0x6005);
  real.real = -1.5;
  PropValue mvTime;
  mvTime.tag = PROP_TAG(PT_MV_SYSTIME, 0x6006);
  mvTime.integers = {0, 132000000000000000};
  return {platform::mapi::makeLong(PR_ATTACH_SIZE, -7),
          platform::mapi::makeBool(PR_HASATTACH, true),
          platform::mapi::makeI8(PR_MEMBER_ID, -1),
          platform::mapi::makeTime(PR_CREATION_TIME, 125911584000000000ULL),
          platform::mapi::makeString(PR_SUBJECT, "Report \xC3\xA9t\xC3\xA9"),
          platform::mapi::makeString(PR_SUBJECT_W, "wide \xC3\xA9"),
          platform::mapi::makeBinary(PR_ENTRYID, std::string("\0\x80\xFF", 3)),
          platform::mapi::makeError(PR_BODY, MAPI_E_NOT_FOUND),
          mvLong, mvString, mvWide, mvBinary, real, mvTime};
}

TEST(PropValue, StoredFormRoundTrips) {
  for (const PropValue& value : sampleValues()) {
    std::string bytes = platform::mapi::encodeValue(value);
    PropValue back;
    // The tag is handed over separately from the bytes, and the equality check below covers it
    // too, so decoding has to set the tag on the result.
    ASSERT_EQ(platform::mapi::decodeValue(value.tag, bytes, &back), S_OK)
        << std::hex << value.tag;
    EXPECT_EQ(back, value) << "tag " << std::hex << value.tag;
  }
}

TEST(PropValue, SPropValueRoundTripsThroughAMapiBuffer) {
  std::vector<PropValue> values = sampleValues();
  void* root = nullptr;
  // One block holds the whole array, 14 entries for the present samples. It is also passed to each
  // copy as the root, so the strings and arrays a value points at hang from it and the single free
  // at the end releases them.
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(values.size() * sizeof(SPropValue)), &root),
            S_OK);
  auto* props = static_cast<SPropValue*>(root);
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(platform::mapi::copyToSPropValue(values[i], &props[i], root), S_OK);
  // Reading back starts after the last copy is made, so a copy that overwrote an earlier entry's
  // data would show up here.
  for (size_t i = 0; i < values.size(); ++i) {
    PropValue back;
    ASSERT_EQ(platform::mapi::propValueFromSPropValue(props[i], &back), S_OK);
    EXPECT_EQ(back, values[i]) << "tag " << std::hex << values[i].tag;
  }
  // Looks at the raw C string without the conversion back, which shows that the copy is terminated
  // and its UTF-8 bytes are unchanged.
  EXPECT_STREQ(props[4].Value.lpszA, "Report \xC3\xA9t\xC3\xA9");
  MAPIFreeBuffer(root);
}

TEST(PropValue, RefusesWhatOutsideInputGetsWrong) {
  struct Case {
    const char* name;
    SPropValue value;
    HRESULT want;
  };
  SPropValue binary{PR_ENTRYID, 0, {}};
  // A count of 4 with a null pointer must be refused before anything is read through the pointer.
  binary.Value.bin.cb = 4;
  binary.Value.bin.lpb = nullptr;
  SPropValue mv{PROP_TAG(PT_MV_LONG, 0x6001), 0, {}};
  mv.Value.MVl.cValues = 2;
  mv.Value.MVl.lpl = nullptr;
  SPropValue object{PR_ACL_TABLE, 0, {}};
  SPropValue guid{PROP_TAG(PT_CLSID, 0x6002), 0, {}};
  guid.Value.lpguid = nullptr;
  const Case cases[] = {{"binary count without bytes", binary, MAPI_E_INVALID_PARAMETER},
                        {"multi-valued count without array", mv, MAPI_E_INVALID_PARAMETER},
                        {"object type", object, MAPI_E_INVALID_TYPE},
                        {"null GUID", guid, MAPI_E_INVALID_PARAMETER}};
  for (const Case& c : cases) {
    PropValue out;
    EXPECT_EQ(platform::mapi::propValueFromSPropValue(c.value, &out), c.want) << c.name;
  }
  PropValue out;
  // A long needs four bytes and "abc" has three, so the length has to be checked before the number
  // is read.
  EXPECT_EQ(platform::mapi::decodeValue(PR_ATTACH_SIZE, "abc", &out), MAPI_E_CORRUPT_DATA);
  // Nothing follows these four bytes, so the list of strings they begin is cut short.
  EXPECT_EQ(platform::mapi::decodeValue(PROP_TAG(PT_MV_STRING8, 1), std::string("\5\0\0\0", 4),
                                        &out),
            MAPI_E_CORRUPT_DATA);
}

TEST(PropValue, StringFormsConvert) {
  PropValue wide;
  ASSERT_TRUE(platform::mapi::convertToType(
      platform::mapi::makeString(PR_SUBJECT, "\xC3\xA9"), PT_UNICODE, &wide));
  // The property id stays and the type half of the tag changes with the value: two UTF-8 bytes
  // become the one UTF-16 unit U+00E9.
  EXPECT_EQ(wide.tag, PR_SUBJECT_W);
  EXPECT_EQ(wide.wide, u"\u00E9");
  PropValue narrow;
  ASSERT_TRUE(platform::mapi::convertToType(wide, PT_STRING8, &narrow));
  EXPECT_EQ(narrow.bytes, "\xC3\xA9");
  PropValue none;
  // A number is not turned into text; the refusal comes back as false.
  EXPECT_FALSE(platform::mapi::convertToType(platform::mapi::makeLong(PR_ATTACH_SIZE, 1),
                                             PT_STRING8, &none));
}

TEST(PropValue, SizesAndOrder) {
  // An 8-bit string counts its terminator, so "abc" is 4 bytes, while the same three bytes as
  // binary count 3.
  EXPECT_EQ(platform::mapi::valueSize(platform::mapi::makeString(PR_SUBJECT, "abc")), 4u);
  EXPECT_EQ(platform::mapi::valueSize(platform::mapi::makeBinary(PR_ENTRYID, "abc")), 3u);
  EXPECT_EQ(platform::mapi::valueSize(platform::mapi::makeLong(PR_ATTACH_SIZE, 1)), 4u);
  using platform::mapi::compareValues;
  using platform::mapi::makeString;
  EXPECT_LT(compareValues(makeString(PR_SUBJECT, "abc"), makeString(PR_SUBJECT, "abd"), false),
            0);
  // The last argument asks for case to be ignored; the next check compares the same pair with it
  // off.
  EXPECT_EQ(compareValues(makeString(PR_SUBJECT, "ABC"), makeString(PR_SUBJECT, "abc"), true), 0);
  EXPECT_NE(compareValues(makeString(PR_SUBJECT, "ABC"), makeString(PR_SUBJECT, "abc"), false),
            0);
  // Read as a signed number, the second time would be negative and sort before 1, so this holds
  // when times compare as unsigned.
  EXPECT_LT(compareValues(platform::mapi::makeTime(PR_CREATION_TIME, 1),
                          platform::mapi::makeTime(PR_CREATION_TIME, 0x8000000000000000ULL),
                          false),
            0);
}

} // namespace
