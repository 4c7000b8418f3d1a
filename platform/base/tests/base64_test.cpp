#include "platform/base/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64Test, EncodesTheStandardVectors) {
  // RFC 4648 section 10, plus bytes above 0x7F and a zero byte.
  const struct {
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string_view("\xff\xfe\0", 3), "//4A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::base64Encode(c.in), c.want) << "input of " << c.in.size() << " bytes";
}

TEST(Base64Test, LinesHoldSeventySixCharactersEachEndingInCrlf) {
  EXPECT_EQ(platform::base64Lines(""), "");
  const std::string full(57, 'a');
  std::string oneLine = platform::base64Lines(full);
  ASSERT_EQ(oneLine.size(), 78u);
  EXPECT_EQ(oneLine.substr(76), "\r\n");
  EXPECT_EQ(oneLine.substr(0, 76), platform::base64Encode(full));

  std::string twoLines = platform::base64Lines(full + "bc");
  EXPECT_EQ(twoLines, oneLine + "YmM=\r\n");
}

} // namespace
