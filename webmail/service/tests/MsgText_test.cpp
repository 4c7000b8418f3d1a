// webmail/service/tests/MsgText_test.cpp - HTML encoding of names, Base64 of tags

#include "webmail/service/MsgText.h"

#include "platform/base/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(EncodeNonAsciiForHtml, EncodesHighBytesAndMarkup) {
  struct Case {
    const char* utf8;
    const char* encoded;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9.txt", "caf&#233;.txt"},
      {"<script>&\"'", "&lt;script&gt;&amp;&quot;&#39;"},
      {"&#233;", "&amp;#233;"},
      // Names outside code page 1252 come back whole, by code point.
      {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.doc", "&#1086;&#1090;&#1095;&#1105;&#1090;.doc"},
      {"\xE6\x96\x87\xE6\x9B\xB8.txt", "&#25991;&#26360;.txt"},
      {"\xF0\x9F\x93\x8E", "&#128206;"},
      {"\xE2\x82\xAC", "&#8364;"},
      // Bytes that are not UTF-8 stand for themselves, and nothing is lost after them.
      {"a\xE9" "b", "a&#233;b"},
      {"\xC0\xAFx", "&#192;&#175;x"},
      {"\xE6\x96", "&#230;&#150;"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncodeNonAsciiForHtml(c.utf8), c.encoded) << c.utf8;
}

TEST(DecodeBase64Text, SkipsCharactersOutsideTheAlphabet) {
  const std::string bytes = std::string("\x00\x01\xFE\xFF", 4) + "entry";
  std::string text = platform::base64Encode(bytes);
  EXPECT_EQ(DecodeBase64Text(text), bytes);
  std::string broken = text.substr(0, 4) + " \r\n*" + text.substr(4);
  EXPECT_EQ(DecodeBase64Text(broken), bytes);
  EXPECT_EQ(DecodeBase64Text(""), "");
  EXPECT_EQ(HexOfBytes(bytes.substr(0, 4)), "0001FEFF");
}

} // namespace
