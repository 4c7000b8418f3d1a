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
