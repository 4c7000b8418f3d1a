// gateway/sink/tests/MailMsgStream_test.cpp - the message content as a stream

#include "gateway/sink/MailMsgStream.h"

#include "platform/com/com_error.h"
#include "platform/com/stream.h"
#include "platform/smtp/mail_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::com::ComPtr;

class MailMsgStreamTest : public ::testing::Test {
protected:
  void SetUp() override {
    platform::smtp::MailEnvelope envelope;
    envelope.sender = "a@example.com";
    envelope.recipients = {"b@example.net"};
    // The letters repeat every 26 bytes, so text taken from a wrong offset nearby does not match;
    // the copy test compares from offset 4000 on.
    content_.resize(5000);
    for (size_t i = 0; i < content_.size(); ++i)
      content_[i] = static_cast<BYTE>('a' + i % 26);
    message_ = platform::smtp::MailMessage::create(envelope, content_);
    ASSERT_TRUE(message_);
    stream_ = new CMailMsgStream(message_.get());
  }

  static LARGE_INTEGER move(LONGLONG value) {
    LARGE_INTEGER m;
    m.QuadPart = value;
    return m;
  }
  ULONGLONG position() {
    ULARGE_INTEGER now{};
    EXPECT_EQ(stream_->Seek(move(0), STREAM_SEEK_CUR, &now), S_OK);
    return now.QuadPart;
  }
  // pwcsName is null even though STATFLAG_DEFAULT asks for a name, so there is no string for the
  // caller to free.
  ULONGLONG statSize() {
    STATSTG stat{};
    EXPECT_EQ(stream_->Stat(&stat, STATFLAG_DEFAULT), S_OK);
    EXPECT_EQ(stat.pwcsName, nullptr);
    return stat.cbSize.QuadPart;
  }

  std::vector<BYTE> content_;
  ComPtr<platform::smtp::MailMessage> message_;
  ComPtr<IStream> stream_;
};

// The rows run on one stream, each starting where the last one left it: 100 from the start, then
// 50 on, gives 150. A refused move leaves the position alone, and -1 is refused though 149 would
// lie inside the content. The move of 0x100000000 has 32 zero bits at its low end; cut to a DWORD
// it would be a valid move to 0.
TEST_F(MailMsgStreamTest, SeeksStayWithinTheSize) {
  struct Case {
    LONGLONG move;
    DWORD origin;
    HRESULT want;
    ULONGLONG position; // afterwards
  } cases[] = {
      {5000, STREAM_SEEK_SET, S_OK, 5000},
      {5001, STREAM_SEEK_SET, STG_E_WRITEFAULT, 5000},
      {0, STREAM_SEEK_END, S_OK, 5000},
      {1, STREAM_SEEK_END, STG_E_WRITEFAULT, 5000},
      {100, STREAM_SEEK_SET, S_OK, 100},
      {50, STREAM_SEEK_CUR, S_OK, 150},
      {-1, STREAM_SEEK_CUR, STG_E_WRITEFAULT, 150},
      {0x100000000LL, STREAM_SEEK_SET, STG_E_WRITEFAULT, 150},
      {10, 7, S_OK, 150}, // an unknown origin leaves the position
  };
  for (const Case &c : cases) {
    EXPECT_EQ(stream_->Seek(move(c.move), c.origin, nullptr), c.want)
        << "move " << c.move << " origin " << c.origin;
    EXPECT_EQ(position(), c.position) << "move " << c.move << " origin " << c.origin;
  }
}

TEST_F(MailMsgStreamTest, ReadsAndWritesGoToTheContent) {
  BYTE buffer[16];
  ULONG read = 99;
  // From 4990 of 5000 bytes a read of 16 gets 10 and still answers S_OK. The position is then at
  // the end, so the write below appends and the size becomes 5004.
  ASSERT_EQ(stream_->Seek(move(4990), STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(stream_->Read(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(read, 10u);
  ASSERT_EQ(stream_->Read(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(read, 0u) << "a read at the end gives nothing";
  EXPECT_EQ(stream_->Read(buffer, sizeof buffer, nullptr), STG_E_INVALIDPOINTER);

  const char tail[] = "TAIL";
  ULONG written = 0;
  ASSERT_EQ(stream_->Write(tail, 4, &written), S_OK);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(statSize(), 5004u);
  std::vector<BYTE> now = message_->content();
  ASSERT_EQ(now.size(), 5004u);
  EXPECT_EQ(std::string(now.end() - 4, now.end()), "TAIL");
}

TEST_F(MailMsgStreamTest, SetSizePullsThePositionBack) {
  // 300 lies beyond the new end, so the position moves to 100, the largest one allowed.
  ASSERT_EQ(stream_->Seek(move(300), STREAM_SEEK_SET, nullptr), S_OK);
  ULARGE_INTEGER size{};
  size.QuadPart = 100;
  ASSERT_EQ(stream_->SetSize(size), S_OK);
  EXPECT_EQ(position(), 100u);
  EXPECT_EQ(statSize(), 100u);
  EXPECT_EQ(message_->content().size(), 100u);
}

TEST_F(MailMsgStreamTest, CopyToCopiesWhatIsLeft) {
  ComPtr<IStream> target = platform::com::createMemoryStream();
  ASSERT_EQ(stream_->Seek(move(4000), STREAM_SEEK_SET, nullptr), S_OK);
  ULARGE_INTEGER count{}, read{}, written{};
  // More is asked for than the 5000 - 4000 = 1000 bytes left; both counts report what was really
  // copied. The target is rewound afterwards because the copy left its position at the end.
  count.QuadPart = 10000;
  ASSERT_EQ(stream_->CopyTo(target, count, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 1000u);
  EXPECT_EQ(written.QuadPart, 1000u);
  EXPECT_EQ(position(), 5000u);
  ASSERT_TRUE(platform::com::seekStream(target, 0, STREAM_SEEK_SET));
  auto copied = platform::com::readToEnd(target);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(std::equal(copied->begin(), copied->end(), content_.begin() + 4000));
}

TEST_F(MailMsgStreamTest, InterfacesAndRefusals) {
  // IStream derives from ISequentialStream, yet the object answers for IStream and refuses the
  // base interface.
  ComPtr<ISequentialStream> sequential;
  EXPECT_EQ(stream_->QueryInterface(IID_ISequentialStream, sequential.putVoid()), E_NOINTERFACE);
  ComPtr<IStream> again;
  EXPECT_EQ(stream_->QueryInterface(IID_IStream, again.putVoid()), S_OK);
  ComPtr<IStream> clone;
  EXPECT_EQ(stream_->Clone(clone.put()), E_NOTIMPL);
  EXPECT_EQ(stream_->Revert(), E_NOTIMPL);

  // A stream without a message can be made; the calls that need the content answer E_UNEXPECTED
  // instead of following the null pointer.
  ComPtr<IStream> empty = new CMailMsgStream(nullptr);
  BYTE buffer[4];
  ULONG read = 0;
  EXPECT_EQ(empty->Read(buffer, 4, &read), E_UNEXPECTED);
  EXPECT_EQ(empty->Write(buffer, 4, nullptr), E_UNEXPECTED);
  EXPECT_EQ(empty->Commit(STGC_DEFAULT), E_UNEXPECTED);
}

} // namespace
