// common/tests/ExchangeEntryId_test.cpp - entry identifiers to and from hex text

#include "common/ExchangeEntryId.h"

#include <gtest/gtest.h>

namespace {

TEST(ExchangeEntryIdTest, HexTextGivesBytesAndBack) {
  struct Case {
    const char* text;
    std::vector<BYTE> bytes;
    const char* back;
  } cases[] = {
      {"0a1B", {0x0A, 0x1B}, "0a1b"},
      {"", {}, ""},
      {"f", {}, ""},
      {"00ff7", {0x00, 0xFF}, "00ff"}, // an odd last digit is ignored
      {"0g", {0x00}, "00"},
      {"zz12", {0x00, 0x12}, "0012"},
  };
  for (const Case& c : cases) {
    ExchangeEntryId id(c.text);
    ASSERT_EQ(id.GetSize(), c.bytes.size()) << c.text;
    for (size_t i = 0; i < c.bytes.size(); ++i)
      EXPECT_EQ(id.GetBytes()[i], c.bytes[i]) << c.text << " byte " << i;
    EXPECT_EQ(id.ToHexString(), c.back) << c.text;
  }
  EXPECT_EQ(ExchangeEntryId().GetBytes(), nullptr);
}

TEST(ExchangeEntryIdTest, EqualOnlyWithBytes) {
  EXPECT_FALSE(ExchangeEntryId().IsEqual(ExchangeEntryId()));
  EXPECT_TRUE(ExchangeEntryId("0102").IsEqual(ExchangeEntryId("0102")));
  EXPECT_FALSE(ExchangeEntryId("0102").IsEqual(ExchangeEntryId("010203")));
  EXPECT_FALSE(ExchangeEntryId("0102").IsEqual(ExchangeEntryId()));
  const BYTE raw[] = {1, 2};
  EXPECT_TRUE(ExchangeEntryId(2, raw).IsEqual(ExchangeEntryId("0102")));
}

} // namespace
