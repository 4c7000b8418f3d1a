// platform/smtp/tests/mime_message_test.cpp - the MIME model over GMime
//
// The attachment lists of the fixture messages (names decoded, 1-based order), byte-
// identical round trips, untouched parts staying identical when another part changes,
// a single-part message gaining multipart/mixed, removal with pruning, and header
// values with hostile names giving well-formed headers. Messages parsed from a spool
// and written a block at a time give the same bytes, wherever a block ends.

#include "platform/smtp/mime_message.h"

#include "platform/base/base64.h"

#include "platform/smtp/tests/fixture_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::smtp::MimeMessage;
using platform::smtp::MimePart;

using platform::smtp::testing::fixtureAttachmentLists;
using platform::smtp::testing::fixtureFolder;
using platform::smtp::testing::joinedNames;
using platform::smtp::testing::readFixture;

std::string asText(const std::vector<BYTE>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<BYTE> asBytes(std::string_view text) { return std::vector<BYTE>(text.begin(), text.end()); }

// Checks with EXPECT because ASSERT can only leave a void function. A failed parse is recorded and
// the caller gets a default-built message, so the test runs on and its own checks fail too.
MimeMessage parseFixture(const std::string& name) {
  std::vector<BYTE> bytes = readFixture(name);
  EXPECT_FALSE(bytes.empty()) << "fixture " << name;
  auto message = MimeMessage::parse(bytes);
  EXPECT_TRUE(message.ok()) << name << ": " << message.detail();
  return message.ok() ? std::move(message).value() : MimeMessage();
}

// Attachment numbers start at 1, so the loop runs up to and including the count. Starting at 0
// would ask for a part that is not valid.
std::vector<std::string> attachmentNames(const MimeMessage& message) {
  std::vector<std::string> names;
  for (size_t i = 1; i <= message.attachmentCount(); ++i)
    names.push_back(message.attachment(i).fileName());
  return names;
}

// The message as writeTo hands it out, the blocks joined.
std::string streamed(const MimeMessage& message) {
  std::string out;
  // The sink returns success for each block, so a write that fails did so inside the layer and not
  // because the sink stopped it.
  auto written = message.writeTo([&](std::span<const BYTE> block) -> platform::Result<void> {
    out.append(block.begin(), block.end());
    return {};
  });
  EXPECT_TRUE(written.ok()) << written.detail();
  return out;
}

// Parses through a spool file instead of a byte vector. It pairs with parseFixture: tests run the
// same bytes through both to show that the source makes no difference to the output.
MimeMessage parseSpooled(const std::vector<BYTE>& bytes) {
  auto spool = platform::smtp::SpoolFile::create();
  EXPECT_TRUE(spool.ok()) << spool.detail();
  if (!spool || !spool->append(bytes))
    return MimeMessage();
  // The spool is moved into shared, read-only ownership and this function keeps no handle on it.
  // The returned message must therefore hold whatever it still reads from the file.
  auto message = MimeMessage::parseSpooled(
      std::make_shared<const platform::smtp::SpoolFile>(std::move(spool).value()));
  EXPECT_TRUE(message.ok()) << message.detail();
  return message.ok() ? std::move(message).value() : MimeMessage();
}

std::string serialized(const MimeMessage& message) {
  auto bytes = message.serialize();
  EXPECT_TRUE(bytes.ok()) << bytes.detail();
  return bytes.ok() ? asText(*bytes) : std::string();
}

// Splits a message at its boundary lines ("--<boundary>"), keeping the text between.
std::vector<std::string> segments(const std::string& message, const std::string& boundary) {
  std::vector<std::string> out;
  std::string marker = "--" + boundary;
  size_t pos = 0;
  // Yields one more segment than there are markers. With boundary "z", "H--zA--zB--z--" gives "H",
  // "A", "B" and "--": first the headers and preamble, then one segment per part, last what
  // follows the closing marker. Tests index parts by this order. The guard caps the loop at 1000
  // segments.
  for (int guard = 0; guard < 1000; ++guard) {
    size_t next = message.find(marker, pos);
    out.push_back(message.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos)
      break;
    // Steps over the marker, or the next find would return the same position again. A part's
    // segment thus begins with the line break that ended its delimiter line.
    pos = next + marker.size();
  }
  return out;
}

// The top-level header block: every line starts a "Name:" header or continues one with a
// blank, and no CR or LF stands alone.
::testing::AssertionResult isWellFormedHeaderBlock(const std::string& block) {
  size_t pos = 0;
  while (pos < block.size()) {
    // The last line needs its CRLF as well, so callers cut the block two bytes past the start of
    // the "\r\n\r\n". They must leave the blank line itself out: it has no colon and is no
    // continuation, so it would be refused.
    size_t end = block.find("\r\n", pos);
    if (end == std::string::npos)
      return ::testing::AssertionFailure() << "unterminated line at " << pos;
    std::string line = block.substr(pos, end - pos);
    if (line.find_first_of("\r\n") != std::string::npos)
      return ::testing::AssertionFailure() << "bare CR or LF in: " << line;
    bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    size_t colon = line.find(':');
    // A header line needs a colon, at least one character before it, and no space in that name.
    // "X-Injected: 1" passes on its own, so an injected header has to be looked for separately, by
    // asking for it after a reparse.
    if (!continuation && (colon == std::string::npos || colon == 0 ||
                          line.substr(0, colon).find(' ') != std::string::npos))
      return ::testing::AssertionFailure() << "not a header line: " << line;
    pos = end + 2;
  }
  return ::testing::AssertionSuccess();
}

TEST(MimeMessage, AttachmentListsOfTheFixtures) {
  for (const auto& c : fixtureAttachmentLists()) {
    MimeMessage message = parseFixture(c.file);
    EXPECT_EQ(joinedNames(attachmentNames(message)), joinedNames(c.names)) << c.file;
    // Both ends of the 1-based range are probed: number 0 and one past the count must give a part
    // that is not valid.
    EXPECT_FALSE(message.attachment(0).valid()) << c.file << ": number 0";
    EXPECT_FALSE(message.attachment(c.names.size() + 1).valid()) << c.file << ": past the end";
  }
}

TEST(MimeMessage, UntouchedMessagesComeBackByteIdentical) {
  // Whatever lies in the fixture folder is taken as a message, so a file added there must parse
  // and come back unchanged without being named here.
  for (const auto& entry : std::filesystem::directory_iterator(fixtureFolder())) {
    std::string name = entry.path().filename().string();
    std::vector<BYTE> original = readFixture(name);
    MimeMessage message = parseFixture(name);
    EXPECT_EQ(serialized(message), asText(original)) << name;
  }
}

TEST(MimeMessage, SpooledAndStreamedMessagesComeBackByteIdentical) {
  for (const auto& entry : std::filesystem::directory_iterator(fixtureFolder())) {
    std::string name = entry.path().filename().string();
    std::vector<BYTE> original = readFixture(name);
    // Three routes are compared with the original: spool to serialize, spool to writeTo, and
    // memory to writeTo. Together with the test above, both sources meet both ways of writing.
    MimeMessage fromSpool = parseSpooled(original);
    EXPECT_EQ(serialized(fromSpool), asText(original)) << name;
    EXPECT_EQ(streamed(fromSpool), asText(original)) << name << ": written a block at a time";
    EXPECT_EQ(streamed(parseFixture(name)), asText(original)) << name << ": from memory";
  }
}

TEST(MimeMessage, ABlockEndInsideALentEpilogueChangesNothing) {
  // The inner multipart's close delimiter is followed at once by the outer one, so
  // the writer lends it an epilogue marker; the padding moves that spot (and the line
  // breaks around it) across the end of the first written block.
  const std::string head = "From: a@example.com\r\nContent-Type: multipart/mixed; "
                           "boundary=outer\r\n\r\n--outer\r\nContent-Type: text/plain\r\n\r\n";
  const std::string tail = "\r\n--outer\r\nContent-Type: multipart/alternative; boundary=inner"
                           "\r\n\r\n--inner\r\nContent-Type: text/plain\r\n\r\nx\r\n"
                           "--inner--\r\n--outer--\r\n";
  // Offset of the outer closing delimiter when there is no padding. The search text ends in two
  // dashes, so it passes over the "--outer" line at the start of the tail and finds the closing
  // one.
  const size_t markerAt = head.size() + tail.find("--outer--");
  for (size_t shift = 0; shift < 64; ++shift) {
    // Puts the closing delimiter at kBlock - 48 + shift, so it travels from 48 bytes before the
    // block's end to 15 bytes after it. Its nine characters straddle the edge at shifts 40 to 47:
    // at 40 it starts 8 bytes before the end, at 47 one byte before.
    size_t padding = platform::smtp::SpoolFile::kBlock - markerAt - 48 + shift;
    std::string text = head;
    // Each full padding line is 76 bytes, 74 letters and a CRLF, so the body has line breaks all
    // the way up to the block's end.
    for (size_t i = 0; i < padding; ++i)
      text += i % 76 == 74 ? '\r' : i % 76 == 75 ? '\n' : 'p';
    text += tail;
    MimeMessage message = parseSpooled(asBytes(text));
    ASSERT_EQ(streamed(message), text) << "padding " << padding;
  }
}

TEST(MimeMessage, LineBreaksAcrossABlockEndKeepTheirCr) {
  // CRLF output goes on as GMime wrote it, a block at a time; a CR at the end of one
  // block and its LF at the start of the next must not gain a second CR, and the
  // epilogue's line breaks (which GMime writes bare) must all get theirs back.
  const std::string head = "From: a@example.com\r\nContent-Type: multipart/mixed; "
                           "boundary=z\r\n\r\n--z\r\nContent-Type: text/plain\r\n\r\n";
  const std::string tail = "\r\n--z--\r\nepilogue one\r\nepilogue two\r\n";
  for (size_t shift = 0; shift < 6; ++shift) {
    // The padding's last line break straddles the first block's end as the shift moves.
    size_t padding = platform::smtp::SpoolFile::kBlock - head.size() - 3 + shift;
    std::string text = head;
    // Stops two bytes short to leave room for the CRLF added below. Blanks are counted back from
    // the end, where the remainder is 1, so the last character is a letter and the line does not
    // end in a blank.
    for (size_t i = 0; i + 2 < padding; ++i)
      text += (padding - 2 - i) % 60 == 0 ? ' ' : 'q';
    text += "\r\n";
    text += tail;
    MimeMessage message = parseSpooled(asBytes(text));
    EXPECT_EQ(streamed(message), text) << "shift " << shift;
    EXPECT_EQ(serialized(message), text) << "shift " << shift;
  }
}

// The counterpart for LF input: the writer has to follow the line ending of the message it read.
// The epilogue is included because it must come back with bare line feeds too.
TEST(MimeMessage, LineFeedMessagesStayLineFeed) {
  std::string lf = "From: a@b\nSubject: lf\nContent-Type: multipart/mixed; boundary=z\n\n"
                   "--z\nContent-Type: text/plain\n\nbody\n--z--\nepilogue\n";
  auto message = MimeMessage::parse(asBytes(lf));
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(serialized(*message), lf);
}

TEST(MimeMessage, ReplacingOnePartLeavesTheOthersIdentical) {
  std::string original = asText(readFixture("mixed_base64.eml"));
  MimeMessage message = parseFixture("mixed_base64.eml");
  MimePart first = message.attachment(1);
  // Only this one part is touched. The segments compared below show whether the write altered
  // bytes in its neighbours, in the top headers or in the closing delimiter.
  ASSERT_TRUE(first.setDecodedContent(asBytes("new bytes")).ok());
  std::string rewritten = serialized(message);

  std::vector<std::string> before = segments(original, "----=_Part_0001");
  std::vector<std::string> after = segments(rewritten, "----=_Part_0001");
  // Must stop the test on a mismatch, since the loop below indexes both vectors with the same
  // number.
  ASSERT_EQ(after.size(), before.size()) << rewritten;
  for (size_t i = 0; i < before.size(); ++i) {
    // Segment 0 is the top header block and segment 1 the part ahead of the attachments, so
    // attachment 1 sits in segment 2.
    if (i == 2)
      EXPECT_NE(after[i], before[i]) << "the replaced part changed";
    else
      EXPECT_EQ(after[i], before[i]) << "segment " << i;
  }
  auto reparsed = MimeMessage::parse(asBytes(rewritten));
  ASSERT_TRUE(reparsed.ok());
  EXPECT_EQ(asText(*reparsed->attachment(1).decodedContent()), "new bytes");
  EXPECT_EQ(reparsed->attachment(1).header("Content-Transfer-Encoding"), "base64");
}

std::string randomBytes(size_t size, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, so equal size and seed give equal
  // bytes in each run. Tests rely on this to build the same message twice.
  std::mt19937 engine(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(engine());
  return bytes;
}

// The body of a part segment (what follows its blank line) and its line ending.
std::string bodyOfSegment(const std::string& segment, const std::string& newline) {
  // The first doubled newline ends the part's headers, since the segment starts with the single
  // one left from its delimiter line. "\nA: b\n\nQQ==\n" with LF gives "QQ==\n". A segment without
  // a blank line gives an empty body.
  size_t blank = segment.find(newline + newline);
  return blank == std::string::npos ? std::string() : segment.substr(blank + 2 * newline.size());
}

// Lines of at most 76 characters, each ending in `newline` and nothing else.
::testing::AssertionResult isBase64Body(const std::string& body, const std::string& newline) {
  // Looks at the shape of the lines, not at the alphabet. An empty body passes, and a body whose
  // last line lacks its newline fails. For LF messages, a CR left inside a line is caught by the
  // second check.
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find(newline, pos);
    if (end == std::string::npos)
      return ::testing::AssertionFailure() << "unterminated line at " << pos;
    std::string line = body.substr(pos, end - pos);
    if (line.size() > 76 || line.find_first_of("\r\n") != std::string::npos)
      return ::testing::AssertionFailure() << "bad line at " << pos << ": " << line;
    pos = end + newline.size();
  }
  return ::testing::AssertionSuccess();
}

TEST(MimeMessage, NewBase64BodiesMatchGMimesOwnEncodingInEitherLineEnding) {
  // A part added from a file is encoded by GMime; the same bytes given as new content are
  // encoded by the layer and spliced in at the write. The two bodies must be the same text.
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("plim-mime-test-" + std::to_string(std::random_device()()) + ".bin");
  for (std::string newline : {std::string("\r\n"), std::string("\n")}) {
    std::string source = "From: a@example.com" + newline +
                         "Content-Type: multipart/mixed; boundary=z" + newline + newline + "--z" +
                         newline + "Content-Type: text/plain" + newline + newline + "hello" +
                         newline + "--z--" + newline;
    // A full line holds 57 bytes, as 57 / 3 * 4 = 76 characters. 56 bytes also fill 76 characters,
    // the last one being "=", while 58 spill four characters onto a second line. 113 to 115 repeat
    // this at the second line's end, and 0 to 2 cover empty and padded groups.
    for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(56), size_t(57), size_t(58),
                        size_t(113), size_t(114), size_t(115), size_t(100000)}) {
      SCOPED_TRACE("newline of " + std::to_string(newline.size()) + ", " +
                   std::to_string(size) + " bytes");
      std::string bytes = randomBytes(size, static_cast<unsigned>(size));
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before addAttachmentFile opens the file.
      std::ofstream(file, std::ios::binary) << bytes;
      auto message = MimeMessage::parse(asBytes(source));
      ASSERT_TRUE(message.ok());
      ASSERT_TRUE(message->addAttachmentFile(file.string()).ok());
      // Number 0 appends, so this part lands after the file's. The order matters below, where
      // segment 2 is read as GMime's encoding and segment 3 as the layer's.
      auto ours = message->insertPart(0);
      ASSERT_TRUE(ours.ok());
      // Content is set twice on purpose: the second call must replace the first, leaving nothing
      // of it to be written or read back.
      ASSERT_TRUE(ours->setDecodedContent(asBytes("first content, replaced below")).ok());
      ASSERT_TRUE(ours->setDecodedContent(asBytes(bytes)).ok());
      EXPECT_EQ(asText(*ours->decodedContent()), bytes) << "read back before any write";

      std::string out = serialized(*message);
      EXPECT_EQ(streamed(*message), out);
      std::vector<std::string> parts = segments(out, "z");
      // Five segments: headers, the text part, the file's part, the new part, and the end after
      // the closing delimiter. Base64 has no "-" in its alphabet, so the marker cannot turn up
      // inside a body and split it.
      ASSERT_EQ(parts.size(), 5u) << out;
      std::string gmimes = bodyOfSegment(parts[2], newline);
      std::string layers = bodyOfSegment(parts[3], newline);
      EXPECT_EQ(layers, gmimes);
      EXPECT_TRUE(isBase64Body(layers, newline));
      // The base64 lines must take the message's own line ending. A single CR in the output would
      // mean that one of the encoders kept CRLF.
      if (newline == "\n") {
        EXPECT_EQ(out.find('\r'), std::string::npos);
      }
      auto reparsed = MimeMessage::parse(asBytes(out));
      ASSERT_TRUE(reparsed.ok());
      ASSERT_EQ(reparsed->attachmentCount(), 2u);
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to 100000 raw bytes.
      EXPECT_TRUE(asText(*reparsed->attachment(2).decodedContent()) == bytes);
    }
  }
  std::filesystem::remove(file);
}

// The buffers a thread keeps for copies serve the next message whatever its size: one
// written after a larger or a smaller one, or parsed while another's copy is held, comes
// out exactly as the first time.
TEST(MimeMessage, MessagesOneAfterAnotherInAThreadComeOutExact) {
  // The closing delimiter is pasted straight after the base64 text, so base64Lines has to end its
  // output with a line break for the delimiter to start a line.
  auto build = [](size_t size, unsigned seed) {
    std::string text = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n"
                       "--z\r\nContent-Type: text/plain\r\n\r\nhello\r\n--z\r\n"
                       "Content-Type: application/octet-stream\r\n"
                       "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
                       "Content-Transfer-Encoding: base64\r\n\r\n" +
                       platform::base64Lines(randomBytes(size, seed)) + "--z--\r\n";
    return text;
  };
  struct Written {
    std::string out;
    std::string decoded;
  };
  // Parsed from a spool as the worker parses, its attachment replaced by bytes of another
  // size, written through writeTo.
  auto run = [&](size_t size, size_t replaced, unsigned seed) {
    // The attachment starts with `size` bytes and is written with `replaced` bytes, so one message
    // uses two different amounts of buffer. The replacement's seed is offset by 100 so that its
    // bytes differ from the original's.
    MimeMessage message = parseSpooled(asBytes(build(size, seed)));
    // A lambda that returns a value cannot use ASSERT, so the condition is recorded here and
    // tested again to leave before attachment 1 is used.
    EXPECT_TRUE(message.valid() && message.attachmentCount() == 1);
    if (!message.valid() || message.attachmentCount() != 1)
      return Written{};
    MimePart part = message.attachment(1);
    std::string bytes = randomBytes(replaced, seed + 100);
    EXPECT_TRUE(part.setDecodedContent(asBytes(bytes)).ok());
    Written w{streamed(message), {}};
    EXPECT_TRUE(w.out == serialized(message)) << "writeTo and write differ";
    auto reparsed = MimeMessage::parse(asBytes(w.out));
    EXPECT_TRUE(reparsed.ok() && reparsed->attachmentCount() == 1);
    if (reparsed && reparsed->attachmentCount() == 1)
      w.decoded = asText(*reparsed->attachment(1).decodedContent());
    EXPECT_TRUE(w.decoded == bytes) << size << " -> " << replaced;
    return w;
  };
  // Pairs of original and replacement size. They jump between large and small in both directions,
  // so a message follows a bigger one as well as a smaller one. The last pair repeats the first
  // sizes, but its seed differs and so do its bytes.
  const std::pair<size_t, size_t> sizes[] = {
      {300000, 200000}, {100, 50}, {500000, 400000}, {200000, 450000}, {10, 600000}, {300000, 200000}};
  std::vector<std::string> first;
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE("pass " + std::to_string(pass) + ", message " + std::to_string(i));
      // The seed depends on the index alone, so both passes build the same input for message i.
      // Any difference from first[i] then comes from what was written in between.
      Written w = run(sizes[i].first, sizes[i].second, static_cast<unsigned>(i + 1));
      if (pass == 0)
        first.push_back(w.out);
      else
        EXPECT_TRUE(w.out == first[i]) << "written differently after other messages";
    }
  // A message held open (its copy lent) while others are parsed and written.
  MimeMessage held = parseSpooled(asBytes(build(400000, 9)));
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(held.attachment(1).setDecodedContent(asBytes(randomBytes(1000, 11))).ok());
  // The reference is taken before the other message is run. If that run reused memory still lent
  // to `held`, the second write would differ from this one.
  std::string heldBefore = streamed(held);
  run(500000, 300000, 10);
  EXPECT_TRUE(streamed(held) == heldBefore);
  EXPECT_TRUE(streamed(held) == serialized(held));
}

TEST(MimeMessage, ABlockEndInsideASplicedBodysMarkerChangesNothing) {
  // Above the in-memory size the message is written a block at a time through a spool;
  // the padding moves the spot where the new body's marker stood across a block's end.
  const size_t block = platform::smtp::SpoolFile::kBlock;
  // Base64 turns 3 bytes into 4 characters, so three quarters of the limit gives about the limit
  // in digits, and the line breaks push the message over it. A smaller body would not reach the
  // route through the spool.
  std::string big = platform::base64Lines(randomBytes(MimeMessage::kParsedInMemoryMax / 4 * 3, 5));
  auto build = [&](size_t padding) {
    std::string text = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n"
                       "--z\r\nContent-Type: text/plain\r\n\r\n";
    for (size_t i = 0; i < padding; ++i)
      text += i % 76 == 74 ? '\r' : i % 76 == 75 ? '\n' : 'p';
    return text + "\r\n--z\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n" +
           big + "--z--\r\n";
  };
  const std::string bytes = randomBytes(3000, 6);
  const std::string encoded = platform::base64Lines(bytes);
  // Appends a part after the big one and writes the message. The padding sits in the first part,
  // so each extra padding byte moves the new body one byte further along.
  auto written = [&](size_t padding) {
    MimeMessage message = parseSpooled(asBytes(build(padding)));
    auto part = message.insertPart(0);
    EXPECT_TRUE(part.ok() && part->setDecodedContent(asBytes(bytes)).ok());
    return streamed(message);
  };
  std::string first = written(0);
  // Writing once without padding measures where the new body falls. The padding for the rounds
  // below is worked out from this position.
  size_t bodyAt = first.find(encoded);
  ASSERT_NE(bodyAt, std::string::npos) << "the body is written as base64Lines gives it";
  // With this padding the body starts 24 bytes before a block's end: if bodyAt % block is 100, the
  // padding is 2 * block - 124. The extra block keeps the unsigned subtraction of 24 from wrapping
  // when the body already starts near an edge.
  size_t base = block - bodyAt % block + block - 24; // a few bytes before a block's end
  // Moves the start from 24 bytes before the edge to 21 bytes after it, in 16 rounds. Steps of 3
  // limit how often the big message is built and written.
  for (size_t shift = 0; shift < 48; shift += 3) {
    std::string out = written(base + shift);
    std::string want = build(base + shift);
    // `want` is the message without the new part. Up to its closing delimiter the output must
    // match it byte for byte; at that spot the output has the delimiter that opens the new part
    // instead.
    size_t end = want.rfind("--z--");
    ASSERT_TRUE(out.compare(0, end, want, 0, end) == 0) << "padding " << base + shift;
    ASSERT_EQ(out.compare(end, 5, "--z\r\n"), 0) << out.substr(end, 200);
    ASSERT_NE(out.find(encoded + "\r\n--z--\r\n"), std::string::npos) << "padding " << base + shift;
    // The input is plain text and base64, with no 0x01 byte of its own, so finding one means that
    // a marker was not replaced by its body.
    ASSERT_EQ(out.find("\x01"), std::string::npos) << "a marker was left in";
  }
}

TEST(MimeMessage, SinglePartGainsMultipartMixedOnAddAttachment) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / "plim-mime-test-add.zip";
  std::string data(3000, '\x07');
  std::ofstream(file, std::ios::binary) << data;
  std::string original = asText(readFixture("plain.eml"));
  MimeMessage message = parseFixture("plain.eml");

  auto added = message.addAttachmentFile(file.string());
  // Deleted before anything is serialized, so the message has to carry the file's bytes itself and
  // may not go back to the path at the write.
  std::filesystem::remove(file);
  ASSERT_TRUE(added.ok()) << added.detail();
  EXPECT_EQ(message.root().mediaType(), "multipart/mixed");
  ASSERT_EQ(message.attachmentCount(), 1u);
  EXPECT_EQ(message.attachment(1).fileName(), "plim-mime-test-add.zip");

  auto reparsed = MimeMessage::parse(asBytes(serialized(message)));
  ASSERT_TRUE(reparsed.ok());
  MimePart part = reparsed->attachment(1);
  // The content is 3000 equal bytes and no real archive, so the type can only come from the ".zip"
  // in the name.
  EXPECT_EQ(part.mediaType(), "application/x-zip-compressed");
  EXPECT_EQ(part.header("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(asText(*part.decodedContent()), data);
  // The old body is the first part, its text unchanged.
  std::string body = original.substr(original.find("\r\n\r\n") + 4);
  // The old type and encoding headers must move down with the body they describe, while message
  // headers such as Subject stay at the top. Serializing the reparsed message also puts the new
  // structure through a second round trip.
  EXPECT_NE(serialized(*reparsed).find("Content-Type: text/plain; charset=us-ascii\r\n"
                                       "Content-Transfer-Encoding: 7bit\r\n\r\n" + body),
            std::string::npos);
  EXPECT_EQ(reparsed->header("Subject"), "Plain text");
}

TEST(MimeMessage, InsertPartTakesTheNumberItIsGiven) {
  MimeMessage message = parseFixture("mixed_base64.eml");
  auto first = message.insertPart(1);
  ASSERT_TRUE(first.ok());
  auto last = message.insertPart(0);
  ASSERT_TRUE(last.ok());
  // Names are set only after both inserts, so the first handle must still refer to its own part
  // after another one was added.
  ASSERT_TRUE(first->setHeader("Content-Disposition", "attachment; filename=\"first.txt\"").ok());
  ASSERT_TRUE(last->setHeader("Content-Disposition", "attachment; filename=\"last.txt\"").ok());
  EXPECT_EQ(joinedNames(attachmentNames(message)), "first.txt | report.pdf | data.bin | last.txt");
}

TEST(MimeMessage, RemovingPartsPrunesEmptyMultiparts) {
  MimeMessage message = parseFixture("related_inline.eml");
  auto inner = message.insertPart(1); // goes into the mixed root before doc.pdf
  ASSERT_TRUE(inner.ok());
  // The inserted part took number 1 and pushed doc.pdf to number 2. Removing both leaves the mixed
  // root without attachments, while the related body has to survive.
  ASSERT_TRUE(message.removeAttachment(2).ok()); // doc.pdf
  ASSERT_TRUE(message.removePart(*inner).ok());
  EXPECT_EQ(message.attachmentCount(), 0u);
  // The handle outlives the removal and must know that it is detached. That is how the second
  // removal can be refused.
  EXPECT_FALSE(inner->isAttached());
  EXPECT_EQ(message.removePart(*inner).code(), E_INVALIDARG) << "removed twice";
  EXPECT_EQ(message.removeAttachment(1).code(), E_INVALIDARG) << "no such attachment";
  std::string text = serialized(message);
  EXPECT_NE(text.find("cid:logo@x"), std::string::npos) << "the related body stays";

  // Here the attachment is the root itself, so there is no parent to take it out of. A text/plain
  // root has to replace it.
  MimeMessage only = parseFixture("attachment_only.eml");
  ASSERT_TRUE(only.removeAttachment(1).ok());
  EXPECT_EQ(only.root().mediaType(), "text/plain") << "a removed root leaf gives way";
  EXPECT_EQ(only.removePart(message.root()).code(), E_INVALIDARG) << "part of another message";
}

TEST(MimeMessage, HostileNamesGiveWellFormedHeaders) {
  struct Case {
    // The UTF-8 name is split into several literals because a hex escape takes in every hex digit
    // that follows: the "b" and "e" would otherwise become part of the escape.
    const char* name;
    const char* want; // the name read back
  } cases[] = {
      {"say \"hi\".txt", "say \"hi\".txt"},
      {"line\r\nX-Injected: yes.txt", "line  X-Injected: yes.txt"},
      {"\xC3\xBC" "ber gr\xC3\xB6\xC3\x9F" "e.txt", "\xC3\xBC" "ber gr\xC3\xB6\xC3\x9F" "e.txt"},
      {"semi;colon.txt", "semi;colon.txt"},
      {"back\\slash.txt", "slash.txt"}, // the name keeps only its last path component
  };
  for (const Case& c : cases) {
    MimeMessage message = parseFixture("plain.eml");
    auto part = message.insertPart(0);
    ASSERT_TRUE(part.ok());
    std::string name = c.name;
    // The name is pasted between quotes without escaping, as callers do it. The layer has to find
    // the real end of the value and write a header that reads back correctly.
    ASSERT_TRUE(part->setHeader("Content-Type", "application/octet-stream;name=\"" + name + "\"").ok());
    ASSERT_TRUE(part->setHeader("Content-Disposition", "attachment;filename=\"" + name + "\"").ok());
    ASSERT_TRUE(part->setDecodedContent(asBytes("data")).ok());
    std::string text = serialized(message);
    auto reparsed = MimeMessage::parse(asBytes(text));
    ASSERT_TRUE(reparsed.ok());
    ASSERT_EQ(reparsed->attachmentCount(), 1u) << text;
    MimePart back = reparsed->attachment(1);
    EXPECT_EQ(back.fileName(), c.want) << "name " << c.name;
    EXPECT_EQ(back.mediaType(), "application/octet-stream");
    // Looked up in the part and in the message, since a line break that got through would start a
    // header of its own in whichever block it landed.
    EXPECT_EQ(back.header("X-Injected"), "") << text;
    EXPECT_EQ(reparsed->header("X-Injected"), "") << text;
    // Every header block of the rewritten message is well formed.
    size_t partStart = text.find("Content-Type: application/octet-stream");
    ASSERT_NE(partStart, std::string::npos) << text;
    // Adding 2 keeps the CRLF of the last header line and drops the blank line after it, which is
    // the form that isWellFormedHeaderBlock expects.
    std::string block = text.substr(partStart, text.find("\r\n\r\n", partStart) + 2 - partStart);
    EXPECT_TRUE(isWellFormedHeaderBlock(block)) << text;
    EXPECT_TRUE(isWellFormedHeaderBlock(text.substr(0, text.find("\r\n\r\n") + 2))) << text;
  }
}

TEST(MimeMessage, BadHeaderValuesAreRefused) {
  MimeMessage message = parseFixture("mixed_base64.eml");
  MimePart part = message.attachment(1);
  EXPECT_EQ(part.setHeader("Content-Type", "no-slash").code(), E_INVALIDARG);
  // The line break stands in the type itself, so the whole value is refused. In a quoted name, as
  // in the test above, it is turned into blanks instead.
  EXPECT_EQ(part.setHeader("Content-Type", "x/y\r\nBcc: a@b").code(), E_INVALIDARG);
  EXPECT_EQ(part.setHeader("Bad Name", "v").code(), E_INVALIDARG);
  EXPECT_EQ(part.setHeader("Content-Transfer-Encoding", "rot13").code(), E_INVALIDARG);
  EXPECT_EQ(message.root().setHeader("Content-Type", "text/plain").code(), E_INVALIDARG)
      << "a multipart keeps its type";
  EXPECT_EQ(message.root().setDecodedContent(asBytes("x")).code(), E_INVALIDARG);
  // Read after the refused calls: a value must be checked before anything is stored, or the part
  // would be left half changed.
  EXPECT_EQ(part.mediaType(), "application/pdf") << "a refused value changes nothing";
  EXPECT_EQ(MimeMessage::parse({}).code(), E_INVALIDARG);
}

TEST(MimeMessage, TextContentGetsTheLightestEncoding) {
  struct Case {
    // A std::string and not a C string, because the binary case starts with a NUL byte and needs
    // its length of 6 given. The accented line has 55 bytes, two of them to quote:
    // quoted-printable makes about 59 of it, base64 76.
    std::string content;
    const char* want;
  } cases[] = {
      {"plain ascii\r\n", "7bit"},
      {"caf\xC3\xA9 au lait, a line of text with two bytes to quote\r\n", "quoted-printable"},
      {std::string("\x00\x01\x02\x03\xff\xfe", 6), "base64"},
  };
  for (const Case& c : cases) {
    MimeMessage message = parseFixture("nested_alternative.eml");
    MimePart notes = message.attachment(1); // text/plain
    ASSERT_TRUE(notes.setDecodedContent(asBytes(c.content)).ok());
    auto reparsed = MimeMessage::parse(asBytes(serialized(message)));
    ASSERT_TRUE(reparsed.ok());
    EXPECT_EQ(reparsed->attachment(1).header("Content-Transfer-Encoding"), c.want);
    // The bytes must also survive the chosen encoding, including the line break at the end of the
    // text cases.
    EXPECT_EQ(asText(*reparsed->attachment(1).decodedContent()), c.content);
  }
}

TEST(MimeMessage, SeparateMessagesOnSeveralThreads) {
  std::vector<BYTE> bytes = readFixture("rfc2231.eml");
  std::vector<std::thread> threads;
  // One counter per thread, so the threads write to separate elements and need no lock. The
  // fixture bytes are shared but only read.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, because the loop changes it while the threads already run. The
    // vectors are taken by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto message = MimeMessage::parse(bytes);
        if (!message.ok() || message->attachmentCount() != 3) {
          ++failures[t];
          continue;
        }
        auto out = message->serialize();
        if (!out.ok() || *out != bytes)
          ++failures[t];
      }
    });
  }
  // Joining comes first: only then are the counters final and may be read here without a race.
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(MimeMessage, BaseFileNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"a.txt", "a.txt"},   {"dir/a.txt", "a.txt"}, {"C:\\x\\a.txt", "a.txt"},
               {"..", ""},           {".", ""},              {"a/", ""},
               {"..\\..\\x", "x"},   {"", ""}};
  // Both slashes count as separators, whatever the platform. Names that leave no file, such as
  // "..", "." or "a/", give an empty string, so a caller has to be ready for one.
  for (const Case& c : cases)
    EXPECT_EQ(platform::smtp::baseFileName(c.name), c.want) << c.name;
}

} // namespace
