// platform/smtp/tests/mime_base64_test.cpp - base64 bodies decode to GMime's own bytes
//
// GMime's decoder is the oracle: the platform's base64 decoder, and the MIME layer's
// decoded content of a parsed base64 part (whole and a block at a time, from memory
// and from a spool), give exactly the bytes GMime's data wrapper gives for the same
// text: a table of awkward bodies (bare LF, long and short lines, blanks, junk, "="
// out of place, missing padding, "=" at a 4 KB block's edge, where GMime's filter
// hands its decoder the next piece) and a seeded sweep of random lengths and junk.

#include "platform/base/base64.h"
#include "platform/smtp/mail_spool.h"
#include "platform/smtp/mime_message.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using platform::smtp::MimeMessage;

// What GMime's data wrapper decodes `text` to, as a parsed base64 part's content.
std::string gmimeDecoded(const std::string& text) {
  static const bool initialised = (g_mime_init(), true);
  (void)initialised;
  GMimeStream* raw = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeDataWrapper* wrapper =
      g_mime_data_wrapper_new_with_stream(raw, GMIME_CONTENT_ENCODING_BASE64);
  GMimeStream* out = g_mime_stream_mem_new();
  EXPECT_GE(g_mime_data_wrapper_write_to_stream(wrapper, out), 0);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::string decoded(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  g_object_unref(wrapper);
  g_object_unref(raw);
  return decoded;
}

std::string ourDecoded(const std::string& text) {
  std::string out(platform::base64DecodedMax(text.size()), '\x5A');
  size_t length =
      platform::base64DecodeMime(text, reinterpret_cast<unsigned char*>(out.data()));
  EXPECT_LE(length, out.size());
  out.resize(length);
  return out;
}

// Equal bytes; else where they part and both lengths (a megabyte of escapes helps no one).
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want)
    return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at])
    ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes against GMime's " << want.size()
                                       << ", first difference at " << at;
}

// A body whose "=" sit just before, on and after the end of the first 4 KB block.
std::string padAtBlockEdge(size_t digitsBefore, const std::string& tail) {
  return std::string(digitsBefore, 'Q') + tail;
}

struct AwkwardBody {
  const char* what;
  std::string text;
};

std::vector<AwkwardBody> awkwardBodies() {
  return {
      {"empty", ""},
      {"one padded group", "QQ=="},
      {"two padded groups in a row", "QQ==QUI="},
      {"missing padding, one byte", "QQ"},
      {"missing padding, two bytes", "QUI"},
      {"a lone digit after whole groups", "QUJDA"},
      {"single =", "QQ="},
      {"padding only", "===="},
      {"= first", "=QUJD"},
      {"three =", "A==="},
      {"= in the middle", "QUJD=QUJD"},
      {"padding then more data", "QQ==\r\nQUJD\r\n"},
      {"CRLF lines", "QUJDREVG\r\nR0hJ\r\n"},
      {"LF lines", "QUJDREVG\nR0hJ\n"},
      {"bare CR", "QUJD\rREVG\r"},
      {"blanks and tabs", " QU JD\tRE VG \r\n\t"},
      {"junk between digits", "Q*U!J#D$R%E^V&G"},
      {"URL-safe digits skipped", "QU-J_D"},
      {"bytes above 0x7F", std::string("QU\x80J\xff" "D\xc3\xa9", 9)},
      {"NUL bytes", std::string("QU\0JD\0", 6)},
      {"blank lines after padding", "QQ==\r\n\r\n \r\n"},
      {"long line", std::string(4000, 'Q') + "==\r\n"},
      {"short lines", "Q\r\nU\r\nJ\r\nD\r\nQ\r\nQ\r\n=\r\n=\r\n"},
      {"= two digits before the block end", padAtBlockEdge(4094, "==QUJD")},
      {"= at the block end, group unfinished", padAtBlockEdge(4093, "===QUJD")},
      {"= across the block end", padAtBlockEdge(4095, "==QUJD")},
      {"= just after the block end", padAtBlockEdge(4096, "==")},
      {"junk ends the block after =", padAtBlockEdge(4090, "QQ==\r\n\r\nQUJD")},
      {"= at the second block's end", padAtBlockEdge(8190, "==")},
  };
}

TEST(MimeBase64Test, AwkwardBodiesDecodeToGMimesBytes) {
  for (const AwkwardBody& body : awkwardBodies())
    EXPECT_TRUE(sameBytes(ourDecoded(body.text), gmimeDecoded(body.text))) << body.what;
}

TEST(MimeBase64Test, RandomBodiesOfEveryKindDecodeToGMimesBytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 engine(20261216);
  for (int round = 0; round < 400; ++round) {
    // Lengths cluster around the 4 KB block edges as well as anywhere up to 13 KB.
    size_t length = round % 3 == 0 ? 4096 * (1 + engine() % 3) - 8 + engine() % 16
                                   : engine() % 13000;
    // Junk and line breaks per 10 000 bytes; a stray "=" is rare, so that the data
    // it ends may run past a block's edge first.
    unsigned junk = 50 * (engine() % 3);
    unsigned pads = round % 2 ? 0 : 2;
    unsigned breaks = 150 + 150 * (engine() % 2);
    std::string text;
    while (text.size() < length) {
      unsigned pick = engine() % 10000;
      if (pick < pads)
        text += '=';
      else if (pick < pads + junk)
        text += static_cast<char>(engine() % 256);
      else if (pick < pads + junk + breaks)
        text += engine() % 2 ? "\r\n" : "\n";
      else
        text += kDigits[engine() % 64];
    }
    if (engine() % 2)
      text += std::string(engine() % 3, '=');
    std::string expected = gmimeDecoded(text);
    ASSERT_TRUE(sameBytes(ourDecoded(text), expected)) << "round " << round << ", " << text.size()
                                          << " bytes of text";
  }
}

// One message holding `body` as the base64 text of its only attachment.
std::string messageWith(const std::string& body, bool crlf) {
  std::string message = "From: a@example.com\nMIME-Version: 1.0\nContent-Type: multipart/mixed;"
                        " boundary=\"x\"\n\n--x\nContent-Type: application/octet-stream; "
                        "name=\"a.bin\"\nContent-Transfer-Encoding: base64\n\n" +
                        body + "\n--x--\n";
  if (!crlf)
    return message;
  std::string dos;
  for (char c : message) {
    if (c == '\n' && (dos.empty() || dos.back() != '\r'))
      dos += '\r';
    dos += c;
  }
  return dos;
}

// What GMime itself gives as that message's attachment content.
std::string gmimeAttachmentOf(const std::string& message) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
  std::string decoded;
  GMimeObject* root = parsed ? g_mime_message_get_mime_part(parsed) : nullptr;
  if (root && GMIME_IS_MULTIPART(root)) {
    GMimeObject* leaf = g_mime_multipart_get_part(GMIME_MULTIPART(root), 0);
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(leaf));
    GMimeStream* out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, out);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    decoded.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(out);
  }
  if (parsed)
    g_object_unref(parsed);
  g_object_unref(parser);
  g_object_unref(stream);
  return decoded;
}

std::string text(const std::vector<BYTE>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The attachment's content as the layer decodes it, whole and a block at a time.
void expectLayerDecodes(const MimeMessage& message, const std::string& expected,
                        const std::string& what) {
  ASSERT_EQ(message.attachmentCount(), 1u) << what;
  auto part = message.attachment(1);
  auto whole = part.decodedContent();
  ASSERT_TRUE(whole.ok()) << what << ": " << whole.detail();
  EXPECT_TRUE(sameBytes(text(*whole), expected)) << what;
  std::string blocks;
  auto written = part.writeDecodedContent([&](std::span<const BYTE> block) -> platform::Result<void> {
    blocks.append(block.begin(), block.end());
    return {};
  });
  ASSERT_TRUE(written.ok()) << what << ": " << written.detail();
  EXPECT_TRUE(sameBytes(blocks, expected)) << what;
}

TEST(MimeBase64Test, PartsParsedInEveryWayDecodeToGMimesBytes) {
  std::mt19937 engine(5);
  std::string random(9000, '\0');
  for (char& c : random)
    c = static_cast<char>(engine());
  std::vector<AwkwardBody> bodies = awkwardBodies();
  bodies.push_back({"a 9000-byte file in lines", platform::base64Lines(random)});
  for (const AwkwardBody& body : bodies)
    for (bool crlf : {true, false}) {
      std::string message = messageWith(body.text, crlf);
      std::string expected = gmimeAttachmentOf(message);
      std::string what = std::string(body.what) + (crlf ? " (CRLF)" : " (LF)");
      std::span<const BYTE> bytes(reinterpret_cast<const BYTE*>(message.data()), message.size());

      auto parsed = MimeMessage::parse(bytes);
      ASSERT_TRUE(parsed.ok()) << what;
      expectLayerDecodes(*parsed, expected, what + ", parsed");

      auto filled = MimeMessage::parseFilled(bytes.size(), [&](std::span<BYTE> into) {
        std::copy(bytes.begin(), bytes.end(), into.begin());
        return platform::Result<void>();
      });
      ASSERT_TRUE(filled.ok()) << what;
      expectLayerDecodes(*filled, expected, what + ", filled");

      auto spool = platform::smtp::SpoolFile::create();
      ASSERT_TRUE(spool.ok());
      ASSERT_TRUE(spool->append(bytes).ok());
      auto spooled =
          MimeMessage::parseSpooled(std::make_shared<const platform::smtp::SpoolFile>(
              std::move(spool).value()));
      ASSERT_TRUE(spooled.ok()) << what;
      expectLayerDecodes(*spooled, expected, what + ", spooled");
    }
}

TEST(MimeBase64Test, NewContentDecodesBackExactly) {
  // A part given new bytes keeps their base64 text itself; reading it back must give
  // the bytes, at lengths around a line's and a block's edge.
  auto message = MimeMessage::parse(std::span<const BYTE>(
      reinterpret_cast<const BYTE*>("Subject: x\r\n\r\nbody\r\n"), 20));
  ASSERT_TRUE(message.ok());
  auto part = message->insertPart(0);
  ASSERT_TRUE(part.ok());
  std::mt19937 engine(9);
  for (size_t length : {0u, 1u, 2u, 56u, 57u, 58u, 3071u, 3072u, 3073u, 100000u}) {
    std::vector<BYTE> bytes(length);
    for (BYTE& b : bytes)
      b = static_cast<BYTE>(engine());
    ASSERT_TRUE(part->setDecodedContent(bytes).ok());
    auto back = part->decodedContent();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes) << length << " bytes";
  }
}

} // namespace
