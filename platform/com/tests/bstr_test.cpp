// platform/com/tests/bstr_test.cpp - BSTR layout, lengths and the Bstr holder

#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks how the BSTR functions store and report string lengths, how the Bstr holder copies, moves
// and gives out its string, and how UTF-8 and UTF-16 convert into each other. The tests share no
// state. Strings held as plain BSTR are released by hand with SysFreeString, while Bstr is
// exercised through its own methods.
TEST(Bstr, LengthPrefixAndTerminator) {
  BSTR text = SysAllocString(u"abc");
  ASSERT_NE(text, nullptr);
  std::uint32_t prefix;
  // The prefix lies in the four bytes before the pointer, so "abc" shows 3 * 2 = 6 there.
  std::memcpy(&prefix, reinterpret_cast<const char *>(text) - 4, 4);
  EXPECT_EQ(prefix, 6u) << "the prefix counts bytes";
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(SysStringByteLen(text), 6u);
  EXPECT_EQ(text[3], 0) << "NUL terminated";
  SysFreeString(text);

  // Embedded NULs are kept: the length comes from the prefix.
  const OLECHAR withNul[] = {u'a', 0, u'b'};
  // The explicit length is needed: SysAllocString would stop at the first NUL and keep just "a".
  BSTR inner = SysAllocStringLen(withNul, 3);
  EXPECT_EQ(SysStringLen(inner), 3u);
  EXPECT_EQ(inner[2], u'b');
  SysFreeString(inner);

  // An odd byte count, as SysAllocStringByteLen allows.
  BSTR bytes = SysAllocStringByteLen("xyz", 3);
  EXPECT_EQ(SysStringByteLen(bytes), 3u);
  // Three bytes hold one whole 16-bit character; the odd byte is not counted.
  EXPECT_EQ(SysStringLen(bytes), 1u);
  // Comparing four bytes takes in the literal's own NUL, so the terminator is checked too.
  EXPECT_EQ(std::memcmp(bytes, "xyz", 4), 0) << "the bytes and a NUL follow";
  SysFreeString(bytes);

  BSTR blank = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(blank), 4u);
  EXPECT_EQ(blank[4], 0);
  SysFreeString(blank);
}

TEST(Bstr, NullIsEmptyEverywhere) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  // 0x7FFFFFFF characters need 0xFFFFFFFE bytes; adding the prefix and the terminator passes 32
  // bits.
  EXPECT_EQ(SysAllocStringLen(u"x", 0x7FFFFFFF), nullptr) << "a length beyond 32 bits fails";
}

TEST(Bstr, ReallocReplaces) {
  BSTR text = SysAllocString(u"old");
  ASSERT_TRUE(SysReAllocString(&text, u"newer"));
  EXPECT_EQ(platform::com::bstrView(text), u"newer");
  // The given length wins over the source's own, so two of its six characters are kept.
  ASSERT_TRUE(SysReAllocStringLen(&text, u"abcdef", 2));
  EXPECT_EQ(platform::com::bstrView(text), u"ab");
  SysFreeString(text);
}

TEST(Bstr, HolderCopiesMovesAndConverts) {
  auto text = platform::com::Bstr::fromUtf8("caf\xc3\xa9 \xf0\x9f\x98\x80");
  // Five characters of one unit each (c, a, f, é, space) and two units for the emoji make 7.
  EXPECT_EQ(text.length(), 7u) << "U+1F600 takes a surrogate pair";
  EXPECT_EQ(text.toUtf8(), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  platform::com::Bstr copy = text;
  EXPECT_NE(copy.get(), text.get()) << "a copy is a new string";
  EXPECT_EQ(copy.view(), text.view());
  platform::com::Bstr moved = std::move(copy);
  EXPECT_TRUE(copy.isNull());
  BSTR out = nullptr;
  ASSERT_EQ(moved.copyTo(&out), S_OK);
  EXPECT_EQ(platform::com::bstrView(out), text.view());
  SysFreeString(out);
  BSTR *slot = moved.put(); // frees what was held
  EXPECT_EQ(*slot, nullptr);
}

TEST(Utf, MalformedInputBecomesReplacement) {
  // The number of replacement characters is part of the check: a lone lead byte gives one, the
  // three bytes of an encoded surrogate give three.
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"plain", u"plain"},
      {"\xc3", u"\xFFFD"},                     // truncated sequence
      {"\xc0\xaf", u"\xFFFD\xFFFD"},           // overlong
      {"\xed\xa0\x80", u"\xFFFD\xFFFD\xFFFD"}, // encoded surrogate
      {"a\xffz", u"a\xFFFDz"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(platform::com::utf8ToWide(c.utf8), c.wide) << c.utf8;
  // The high surrogate has no partner. It becomes EF BF BD, and the y after it must not be
  // swallowed as its second half.
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(platform::com::wideToUtf8(lone), "x\xef\xbf\xbdy");
}

} // namespace
