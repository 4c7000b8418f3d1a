// platform/base/base64.cpp - base64 text of bytes
//
// Rewritten attachments reach megabytes, so the line encoder works a line at a time
// from a table of every 12-bit group's two characters, straight into its output.

#include "platform/base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 57 bytes make one 76-character line.
constexpr size_t kBytesPerLine = 57;

// The two characters of each 12-bit value.
const std::array<char, 8192> &pairTable() {
  static const std::array<char, 8192> table = [] {
    std::array<char, 8192> t{};
    for (unsigned v = 0; v < 4096; ++v) {
      t[2 * v] = kAlphabet[v >> 6];
      t[2 * v + 1] = kAlphabet[v & 63];
    }
    return t;
  }();
  return table;
}

// Whole groups of three bytes of `in` (count a multiple of 3) into 4 characters each;
// two groups at a time from one 8-byte load while 8 bytes are left to read.
char *encodeGroups(const unsigned char *in, size_t count, char *out) {
  const char *pairs = pairTable().data();
  size_t i = 0;
  for (; i + 8 <= count; i += 6) {
    std::uint64_t word = 0;
    std::memcpy(&word, in + i, 8);
    word = __builtin_bswap64(word) >> 16; // the six bytes, first one highest
    char eight[8];
    std::memcpy(eight, pairs + 2 * ((word >> 36) & 0xFFF), 2);
    std::memcpy(eight + 2, pairs + 2 * ((word >> 24) & 0xFFF), 2);
    std::memcpy(eight + 4, pairs + 2 * ((word >> 12) & 0xFFF), 2);
    std::memcpy(eight + 6, pairs + 2 * (word & 0xFFF), 2);
    std::memcpy(out, eight, 8);
    out += 8;
  }
  for (; i < count; i += 3) {
    unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(out, pairs + 2 * (v >> 12), 2);
    std::memcpy(out + 2, pairs + 2 * (v & 0xFFF), 2);
    out += 4;
  }
  return out;
}

// The last one or two bytes, padded.
char *encodeTail(const unsigned char *in, size_t left, char *out) {
  unsigned v = unsigned(in[0]) << 16 | (left > 1 ? unsigned(in[1]) << 8 : 0u);
  *out++ = kAlphabet[(v >> 18) & 63];
  *out++ = kAlphabet[(v >> 12) & 63];
  *out++ = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
  *out++ = '=';
  return out;
}

char *encodeLine(const unsigned char *in, size_t count, char *out) {
  size_t whole = count / 3 * 3;
  out = encodeGroups(in, whole, out);
  if (whole < count)
    out = encodeTail(in + whole, count - whole, out);
  return out;
}

} // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  encodeLine(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::size_t base64LinesLength(std::size_t bytes, std::size_t newlineLength) {
  size_t lines = (bytes + kBytesPerLine - 1) / kBytesPerLine;
  return (bytes + 2) / 3 * 4 + lines * newlineLength;
}

void base64LinesInto(std::string_view bytes, std::string_view newline, char *out) {
  const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
  for (size_t at = 0; at < bytes.size(); at += kBytesPerLine) {
    out = encodeLine(in + at, std::min(kBytesPerLine, bytes.size() - at), out);
    std::memcpy(out, newline.data(), newline.size());
    out += newline.size();
  }
}

std::string base64Lines(std::string_view bytes) {
  std::string out(base64LinesLength(bytes.size(), 2), '\0');
  base64LinesInto(bytes, "\r\n", out.data());
  return out;
}

} // namespace platform
