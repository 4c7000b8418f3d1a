// platform/hosts/smtp_host/tests/smtp_host_protocol_test.cpp - frames between the front and the worker
//
// Requests and answers survive the trip whole; every cut-short or padded frame is
// refused; frames over the cap and the end of the stream give their codes; a frame sent
// as head and tail arrives as one; requests read into a spool (heads and contents
// longer than a block, a malformed head) and answers sent from one arrive whole; a
// write under a deadline to a peer that does not read ends with a time-out instead of
// blocking.

#include "platform/hosts/smtp_host/smtp_host_protocol.h"

#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace platform::hosts::smtp;

// Sends requests and answers through the encoders and decoders, first in memory and then over
// socket pairs, and compares what comes out with what went in. The tests start from one sample
// request and change the field they are about. Frames that may be larger than the socket's buffer
// are written from a second thread while the test thread reads, since a single thread could block
// in the write for good.
SinkRequest sampleRequest() {
  SinkRequest r;
  // Eight different bytes, so a swapped or dropped byte of the id cannot go unnoticed.
  r.id = 0x0102030405060708ULL;
  r.queueId = "4ABCD12345";
  r.envelope.sender = "alice@example.com";
  // The empty recipient in the middle must keep its place; a decoder that took an empty string for
  // the end of the list would lose carol.
  r.envelope.recipients = {"bob@example.org", "", "carol@example.net"};
  r.envelope.clientAddress = "127.0.0.1";
  r.envelope.heloDomain = "client";
  r.envelope.authenticatedUser = "alice";
  r.envelope.trustedOrigin = true;
  // A zero byte and 0xFF show that the content is carried by length and not as text.
  r.content = {'a', 0, 'b', 0xFF};
  return r;
}

TEST(SmtpHostProtocol, RequestsAndAnswersTravelWhole) {
  SinkRequest sent = sampleRequest();
  auto got = decodeRequest(encodeRequest(sent));
  ASSERT_TRUE(got.ok()) << got.detail();
  EXPECT_EQ(got->id, sent.id);
  EXPECT_EQ(got->queueId, sent.queueId);
  EXPECT_EQ(got->envelope.sender, sent.envelope.sender);
  EXPECT_EQ(got->envelope.recipients, sent.envelope.recipients);
  EXPECT_EQ(got->envelope.clientAddress, sent.envelope.clientAddress);
  EXPECT_EQ(got->envelope.heloDomain, sent.envelope.heloDomain);
  EXPECT_EQ(got->envelope.authenticatedUser, sent.envelope.authenticatedUser);
  EXPECT_TRUE(got->envelope.trustedOrigin);
  EXPECT_EQ(got->content, sent.content);

  SinkResponse answer{77, SinkOutcome::Changed, {'x', 'y'}};
  auto back = decodeResponse(encodeResponse(answer));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id, 77u);
  EXPECT_EQ(back->outcome, SinkOutcome::Changed);
  EXPECT_EQ(back->content, answer.content);
}

TEST(SmtpHostProtocol, DamagedFramesAreRefused) {
  std::vector<BYTE> whole = encodeRequest(sampleRequest());
  // Tries every proper prefix, from no bytes at all to one byte short, so each field is cut at
  // least once, the lengths and the content included.
  for (size_t cut = 0; cut < whole.size(); ++cut)
    EXPECT_EQ(decodeRequest(std::span<const BYTE>(whole).first(cut)).code(), E_INVALIDARG)
        << "cut at " << cut;
  std::vector<BYTE> padded = whole;
  padded.push_back(0);
  EXPECT_EQ(decodeRequest(padded).code(), E_INVALIDARG);
  std::vector<BYTE> answer = encodeResponse({1, SinkOutcome::Unchanged, {}});
  // The index is tied to the layout of an encoded answer: if a field ahead of the outcome changes
  // size, it must move too, or the test damages something else.
  answer[9] = 7; // an outcome that does not exist
  EXPECT_EQ(decodeResponse(answer).code(), E_INVALIDARG);
  EXPECT_EQ(decodeResponse(whole).code(), E_INVALIDARG) << "a request is no answer";
}

TEST(SmtpHostProtocol, FramesOverTheCapAndTheEndOfTheStream) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::vector<BYTE> payload(100, 'p');
  ASSERT_TRUE(writeFrame(pair[0], payload).ok());
  ASSERT_TRUE(writeFrame(pair[0], payload).ok());
  // The cap is inclusive: a payload of 100 bytes passes a cap of 100, and the same payload is
  // refused under 99.
  auto first = readFrame(pair[1], 100);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, payload);
  EXPECT_EQ(readFrame(pair[1], 99).code(), E_INVALIDARG);
  ::close(pair[0]);
  // The refused frame may have left its payload unread. Closing the writing end first makes this
  // loop finish, as read then returns 0 once the bytes are gone instead of waiting for more.
  char drain[256];
  while (::read(pair[1], drain, sizeof drain) > 0) {
  }
  EXPECT_EQ(readFrame(pair[1], 100).code(), HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE));
  ::close(pair[1]);
}

TEST(SmtpHostProtocol, AHeadAndItsTailArriveAsOneFrame) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SinkRequest sent = sampleRequest();
  // The id given here goes into the frame in place of the request's own, which is why 99 is
  // expected back and not sent.id. The head already states the content's length, so the content
  // can follow as a separate tail.
  std::vector<BYTE> head = encodeRequestHead(sent, 99);
  ASSERT_TRUE(writeFrame(pair[0], head, sent.content, Deadline::clock::now() + std::chrono::seconds(5))
                  .ok());
  auto frame = readFrame(pair[1], 1000);
  ASSERT_TRUE(frame.ok()) << frame.detail();
  auto got = decodeRequest(std::move(frame).value());
  ASSERT_TRUE(got.ok()) << got.detail();
  EXPECT_EQ(got->id, 99u);
  EXPECT_EQ(got->content, sent.content);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Reads the whole spool with one call from offset 0 and counts a short read as a failure, so the
// comparison never runs on a partly filled buffer unnoticed.
std::vector<BYTE> spooledBytes(const platform::smtp::SpoolFile& spool) {
  std::vector<BYTE> bytes(static_cast<size_t>(spool.size()));
  auto got = spool.readAt(0, bytes);
  EXPECT_TRUE(got.ok() && *got == bytes.size());
  return bytes;
}

TEST(SmtpHostProtocol, SpooledRequestsAndAnswersTravelWhole) {
  auto parent = platform::win::TempDirectory::create(
      std::filesystem::temp_directory_path().string(), "protocoltest.");
  ASSERT_TRUE(parent.ok()) << parent.detail();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

  SinkRequest small = sampleRequest(); // the whole frame comes with the first block
  SinkRequest large = sampleRequest(); // a head and a content of several blocks each
  // 4000 recipients of 40 letters make 160000 bytes before any length fields are counted.
  large.envelope.recipients.assign(4000, std::string(40, 'r'));
  // The extra 11 bytes leave a last block that is only partly filled.
  large.content.resize(3 * platform::smtp::SpoolFile::kBlock + 11);
  // Neighbouring bytes differ by 7 modulo 256 (0, 7, 14 and so on), so a byte lost or doubled at a
  // block's edge shifts the pattern and shows.
  for (size_t i = 0; i < large.content.size(); ++i)
    large.content[i] = static_cast<BYTE>(i * 7);
  SinkRequest bad = sampleRequest();
  std::vector<BYTE> badFrame = encodeRequest(bad);
  // Counted from the end: the content's 4 bytes, the 4 bytes of its length, then the flag, which
  // makes content size plus 5. The value 2 is neither false nor true, so the decoder has to refuse
  // it.
  badFrame[badFrame.size() - bad.content.size() - 5] = 2; // the trusted flag
  std::thread sender([&] {
    EXPECT_TRUE(writeFrame(pair[0], encodeRequest(small)).ok());
    EXPECT_TRUE(writeFrame(pair[0], encodeRequest(large)).ok());
    EXPECT_TRUE(writeFrame(pair[0], badFrame).ok());
  });
  for (const SinkRequest* want : {&small, &large}) {
    auto got = readRequest(pair[1], 1u << 30, parent->path());
    ASSERT_TRUE(got.ok()) << got.detail();
    EXPECT_EQ(got->envelope.recipients, want->envelope.recipients);
    // Even a content that came entirely with the first block goes to the spool, so a caller finds
    // it in one place whatever its size.
    EXPECT_TRUE(got->content.empty());
    ASSERT_TRUE(got->contentFile);
    EXPECT_EQ(spooledBytes(*got->contentFile), want->content);
  }
  EXPECT_EQ(readRequest(pair[1], 1u << 30, parent->path()).code(), E_INVALIDARG);
  sender.join();

  auto spool = platform::smtp::SpoolFile::create(parent->path());
  ASSERT_TRUE(spool.ok()) << spool.detail();
  ASSERT_TRUE(spool->append(large.content).ok());
  SinkResponse answer;
  answer.id = 5;
  answer.outcome = SinkOutcome::Changed;
  // The answer takes over the spool, and its content vector stays empty; the length in the head
  // has to come from the file.
  answer.contentFile = std::make_shared<platform::smtp::SpoolFile>(std::move(spool).value());
  std::thread answering([&] {
    EXPECT_TRUE(writeFrame(pair[0], encodeResponseHead(answer), *answer.contentFile).ok());
  });
  auto frame = readFrame(pair[1], 1u << 30);
  // Joined before the assertions, because a failed one returns from the test and destroying a
  // thread that is still joinable ends the process.
  answering.join();
  ASSERT_TRUE(frame.ok()) << frame.detail();
  auto back = decodeResponse(std::move(frame).value());
  ASSERT_TRUE(back.ok()) << back.detail();
  EXPECT_EQ(back->id, 5u);
  EXPECT_EQ(back->content, large.content);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A start that ends inside the content's length is a head still coming, not a malformed
// one: the worker's reader, whose first block ended there, refused the request and
// lost step with its link.
TEST(SmtpHostProtocol, AHeadCutInsideItsContentLengthIsReadOn) {
  SinkRequest small = sampleRequest();
  small.content.clear();
  const std::vector<BYTE> frame = encodeRequest(small);
  // With no content the frame ends in the 4-byte length, so dropping one byte leaves three of
  // them. The full frame size is passed along, which lets the decoder tell a head still arriving
  // from one that is cut short for good: the result is ok but holds no value.
  auto start = decodeRequestHead(std::span<const BYTE>(frame).first(frame.size() - 1),
                                 frame.size());
  ASSERT_TRUE(start.ok()) << start.detail();
  EXPECT_FALSE(start->has_value());

  constexpr size_t kBlock = platform::smtp::SpoolFile::kBlock;
  SinkRequest large = sampleRequest();
  // The content's length is the last 4 bytes of the head, so this is its offset.
  const size_t lengthAt = encodeRequestHead(large, large.id).size() - 4;
  // Each added letter moves the length one byte on, and lengthAt + (kBlock - 2 - lengthAt) is
  // kBlock - 2. Two of its bytes then lie before the block boundary and two after it; with
  // lengthAt at 100, kBlock - 102 letters are added.
  large.envelope.recipients.back().append(kBlock - 2 - lengthAt, 'r');
  // Checks the arithmetic above, so a change in the head's layout fails here instead of quietly
  // moving the cut elsewhere.
  ASSERT_EQ(encodeRequestHead(large, large.id).size() - 4, kBlock - 2);
  auto parent = platform::win::TempDirectory::create(
      std::filesystem::temp_directory_path().string(), "protocoltest.");
  ASSERT_TRUE(parent.ok()) << parent.detail();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::thread sender([&] { EXPECT_TRUE(writeFrame(pair[0], encodeRequest(large)).ok()); });
  auto got = readRequest(pair[1], 1u << 30, parent->path());
  sender.join();
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(got.ok()) << got.detail();
  EXPECT_EQ(got->envelope.recipients, large.envelope.recipients);
  ASSERT_TRUE(got->contentFile);
  EXPECT_EQ(spooledBytes(*got->contentFile), large.content);
}

TEST(SmtpHostProtocol, AWriteUnderADeadlineDoesNotWaitForAPeerThatDoesNotRead) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::vector<BYTE> large(8u << 20, 'x'); // far more than the socket holds
  // The other end stays open but is never read: the buffer fills and the write has to give up
  // after 200 milliseconds. Were that end closed, the write would fail for another reason.
  auto written =
      writeFrame(pair[0], {}, large, Deadline::clock::now() + std::chrono::milliseconds(200));
  EXPECT_EQ(written.code(), HRESULT_FROM_WIN32(ERROR_TIMEOUT)) << written.detail();
  ::close(pair[0]);
  ::close(pair[1]);
}

} // namespace
