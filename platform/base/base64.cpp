// platform/base/base64.cpp - base64 text of bytes, and bytes of base64 text
//
// Rewritten attachments reach megabytes, so the line encoder works a line at a time
// from a table of every 12-bit group's two characters, straight into its output. The
// decoder takes four alphabet characters at a time while it meets nothing else, and
// steps one character at a time over line breaks and junk.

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

// Six bytes from `in` (eight readable) into eight characters.
char *encodeSix(const char *pairs, const unsigned char *in, char *out) {
  std::uint64_t word = 0;
  std::memcpy(&word, in, 8);
  word = __builtin_bswap64(word) >> 16; // the six bytes, first one highest
  char eight[8];
  std::memcpy(eight, pairs + 2 * ((word >> 36) & 0xFFF), 2);
  std::memcpy(eight + 2, pairs + 2 * ((word >> 24) & 0xFFF), 2);
  std::memcpy(eight + 4, pairs + 2 * ((word >> 12) & 0xFFF), 2);
  std::memcpy(eight + 6, pairs + 2 * (word & 0xFFF), 2);
  std::memcpy(out, eight, 8);
  return out + 8;
}

char *encodeThree(const char *pairs, const unsigned char *in, char *out) {
  unsigned v = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
  std::memcpy(out, pairs + 2 * (v >> 12), 2);
  std::memcpy(out + 2, pairs + 2 * (v & 0xFFF), 2);
  return out + 4;
}

// Whole groups of three bytes of `in` (count a multiple of 3) into 4 characters each;
// two groups at a time from one 8-byte load while 8 bytes are left to read.
char *encodeGroups(const unsigned char *in, size_t count, char *out) {
  const char *pairs = pairTable().data();
  size_t i = 0;
  for (; i + 8 <= count; i += 6)
    out = encodeSix(pairs, in + i, out);
  for (; i < count; i += 3)
    out = encodeThree(pairs, in + i, out);
  return out;
}

// A whole line whose input runs on past it, so that byte 54 starts an 8-byte load too:
// nine steps of six bytes and one group, a count the compiler unrolls (about a tenth
// faster than encodeGroups over a line).
char *encodeWholeLine(const unsigned char *in, char *out) {
  const char *pairs = pairTable().data();
  for (size_t i = 0; i < 54; i += 6)
    out = encodeSix(pairs, in + i, out);
  return encodeThree(pairs, in + 54, out);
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

// Each character's 6-bit value; kPad marks "=", kNotDigit every other character.
constexpr unsigned char kNotDigit = 0xFF;
constexpr unsigned char kPad = 0xFE;

const std::array<unsigned char, 256> &digitTable() {
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> t{};
    t.fill(kNotDigit);
    for (unsigned v = 0; v < 64; ++v)
      t[static_cast<unsigned char>(kAlphabet[v])] = static_cast<unsigned char>(v);
    t['='] = kPad;
    return t;
  }();
  return table;
}

} // namespace

std::size_t base64DecodedMax(std::size_t textLength) { return textLength / 4 * 3 + 3; }

std::size_t base64DecodeMime(std::string_view text, unsigned char *out) {
  const unsigned char *digit = digitTable().data();
  const auto *in = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *end = in + text.size();
  unsigned char *at = out;
  std::uint32_t saved = 0;
  unsigned digits = 0;
  while (in < end) {
    if (digits == 0) {
      for (; end - in >= 4; in += 4, at += 3) {
        unsigned a = digit[in[0]], b = digit[in[1]], c = digit[in[2]], d = digit[in[3]];
        if (((a | b | c | d) & 0x80) != 0) // a line break, junk or "=" among them
          break;
        std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        at[0] = static_cast<unsigned char>(v >> 16);
        at[1] = static_cast<unsigned char>(v >> 8);
        at[2] = static_cast<unsigned char>(v);
      }
      if (in == end)
        break;
    }
    unsigned value = digit[*in++];
    if (value == kNotDigit)
      continue;
    if (value == kPad) {
      // The end of the data: an unfinished group gives the whole bytes it holds.
      if (digits == 2) {
        *at++ = static_cast<unsigned char>(saved >> 4);
      } else if (digits == 3) {
        *at++ = static_cast<unsigned char>(saved >> 10);
        *at++ = static_cast<unsigned char>(saved >> 2);
      }
      break;
    }
    saved = saved << 6 | value;
    if (++digits < 4)
      continue;
    at[0] = static_cast<unsigned char>(saved >> 16);
    at[1] = static_cast<unsigned char>(saved >> 8);
    at[2] = static_cast<unsigned char>(saved);
    at += 3;
    digits = 0;
  }
  return static_cast<std::size_t>(at - out);
}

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
  size_t at = 0;
  for (; at + kBytesPerLine + 8 <= bytes.size(); at += kBytesPerLine) {
    out = encodeWholeLine(in + at, out);
    std::memcpy(out, newline.data(), newline.size());
    out += newline.size();
  }
  for (; at < bytes.size(); at += kBytesPerLine) {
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
