/*
 * Holds the Base64 encoder to three measures: fixed vectors, line lengths worked out by hand, and
 * a slow encoder defined here. The fixed vectors pin the alphabet and padding, while the
 * comparison with referenceBase64 covers every input length from 0 to 400, which crosses seven
 * edges between full 57-byte lines.
 */
#include "platform/base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(Base64Test, EncodesTheStandardVectors) {
  // RFC 4648 section 10, plus bytes above 0x7F and a zero byte.
  const struct {
    // A view with an explicit length lets the last case carry its zero byte; as a plain C string
    // it would end before it.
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
  // 57 bytes are 19 groups of three, so they encode to 19 * 4 = 76 characters without padding;
  // with CRLF the line is 78 long.
  const std::string full(57, 'a');
  std::string oneLine = platform::base64Lines(full);
  ASSERT_EQ(oneLine.size(), 78u);
  EXPECT_EQ(oneLine.substr(76), "\r\n");
  EXPECT_EQ(oneLine.substr(0, 76), platform::base64Encode(full));

  std::string twoLines = platform::base64Lines(full + "bc");
  EXPECT_EQ(twoLines, oneLine + "YmM=\r\n");
}

// A plain bit-at-a-time encoder to hold the table-driven one against.
std::string referenceBase64(std::string_view bytes) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, value = 0;
  for (unsigned char c : bytes) {
    // Old bits are never cleared: they drift off the top of the unsigned value, and the mask with
    // 63 picks the six wanted. For "f" (0x66) the loop emits 25, 'Z', and keeps two bits, which
    // the tail pads to 32, 'g'.
    value = value << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(value >> bits) & 63];
    }
  }
  if (bits > 0)
    out += alphabet[(value << (6 - bits)) & 63];
  while (out.size() % 4 != 0)
    out += '=';
  return out;
}

TEST(Base64Test, LinesIntoABufferMatchAReferenceAtEveryLengthAroundLineEdges) {
  std::mt19937 engine(7);
  std::string data(400, '\0');
  for (char& c : data)
    c = static_cast<char>(engine());
  for (std::string_view newline : {std::string_view("\r\n"), std::string_view("\n")}) {
    for (size_t n = 0; n <= data.size(); ++n) {
      std::string_view bytes(data.data(), n);
      std::string want;
      // Each line is encoded alone; 57 divides by three, so padding can occur on the last line
      // only.
      for (size_t at = 0; at < n; at += 57)
        want += referenceBase64(bytes.substr(at, 57)) + std::string(newline);
      size_t length = platform::base64LinesLength(n, newline.size());
      ASSERT_EQ(length, want.size()) << n << " bytes";
      std::string got(length + 1, '#'); // the byte past the end stays untouched
      platform::base64LinesInto(bytes, newline, got.data());
      ASSERT_EQ(got.back(), '#') << n << " bytes";
      got.pop_back();
      ASSERT_EQ(got, want) << n << " bytes, newline of " << newline.size();
      if (newline.size() == 2) {
        ASSERT_EQ(platform::base64Lines(bytes), want) << n << " bytes";
      }
      ASSERT_EQ(platform::base64Encode(bytes), referenceBase64(bytes)) << n << " bytes";
    }
  }
}

} // namespace
