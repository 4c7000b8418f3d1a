// platform/smtp/tests/mail_message_test.cpp - the transport's message object
//
// The buffer rules of GetStringA and GetProperty, the missing-property code sinks test,
// recipients by index, content reads and writes at offsets, and the host's view of
// whether a sink changed the content, for a content in memory and a spooled one (whose
// spool stays as it came while the message's working copy changes).

#include "platform/smtp/mail_message.h"

#include "platform/base/win_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

namespace {

using platform::com::ComPtr;
using platform::smtp::MailEnvelope;
using platform::smtp::MailMessage;

// Calls the message object through the property, recipient and content methods that sinks use,
// then checks return codes, buffers and the content left behind. The property and recipient tests
// share the fixed message of sample(). The offset and change tests run once for each entry of
// kForms, so a content in memory and a spooled one must behave alike. Spools come from spoolOf and
// lie below the one folder that spoolParent makes on first use.
const HRESULT kInsufficient = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

std::vector<BYTE> bytesOf(std::string_view t) { return std::vector<BYTE>(t.begin(), t.end()); }

// Spools below a folder of this test program's own, removed at its exit.
const std::string& spoolParent() {
  // A static local is built once, on the first call, and destroyed at normal program exit, so all
  // spools of the run share one parent folder. If the folder cannot be made, an empty
  // TempDirectory takes its place.
  static const platform::win::TempDirectory parent = [] {
    auto made = platform::win::TempDirectory::create(
        std::filesystem::temp_directory_path().string(), "mailmessagetest.");
    return made ? std::move(made).value() : platform::win::TempDirectory();
  }();
  return parent.path();
}

// Hands out the filled spool as shared and const, so a message can keep it alive but has no write
// access through this pointer. Gives null, with a recorded failure, when the spool cannot be
// created.
std::shared_ptr<const platform::smtp::SpoolFile> spoolOf(std::string_view content) {
  auto spool = platform::smtp::SpoolFile::create(spoolParent());
  EXPECT_TRUE(spool.ok()) << spool.detail();
  if (!spool)
    return nullptr;
  EXPECT_TRUE(spool->append(bytesOf(content)).ok());
  return std::make_shared<const platform::smtp::SpoolFile>(std::move(spool).value());
}

// One way of building a message from the same text; the name goes into SCOPED_TRACE so that a
// failure tells which way it was.
struct Form {
  const char* name;
  std::function<ComPtr<MailMessage>(std::string_view)> make;
};

// The type of the second argument picks the overload of MailMessage::create: a byte vector keeps
// the content in memory, a shared SpoolFile leaves it in its file.
const Form kForms[] = {
    {"in memory", [](std::string_view c) { return MailMessage::create({}, bytesOf(c)); }},
    {"spooled", [](std::string_view c) { return MailMessage::create({}, spoolOf(c)); }},
};

ComPtr<MailMessage> sample() {
  MailEnvelope envelope;
  envelope.sender = "alice@example.com";
  envelope.recipients = {"bob@example.org", "carol@example.net"};
  envelope.clientAddress = "192.0.2.7";
  envelope.heloDomain = "client.example.com";
  envelope.trustedOrigin = true;
  // The subject is folded over two lines and reads "Folded subject" once the line break is taken
  // out. X-Subject and the Subject line after the blank line are decoys, which a plain search for
  // the text would hit.
  std::string content = "Subject: Folded\r\n subject\r\nMessage-ID: <m1@example.com>\r\n"
                        "X-Subject: not this\r\n\r\nSubject: not the body\r\n";
  return MailMessage::create(envelope, bytesOf(content));
}

TEST(MailMessage, GetStringAFollowsTheBufferRules) {
  ComPtr<MailMessage> message = sample();
  struct Case {
    DWORD property;
    DWORD cch;
    HRESULT want;
    const char* text;
  } cases[] = {
      {IMMPID_MP_SENDER_ADDRESS_SMTP, 18, S_OK, "alice@example.com"}, // exactly with its NUL
      {IMMPID_MP_SENDER_ADDRESS_SMTP, 17, kInsufficient, ""},
      {IMMPID_MP_RFC822_MSG_SUBJECT, 1000, S_OK, "Folded subject"},
      {IMMPID_MP_RFC822_MSG_ID, 1000, S_OK, "<m1@example.com>"},
      {IMMPID_MP_CONNECTION_IP_ADDRESS, 1000, S_OK, "192.0.2.7"},
      {IMMPID_MP_AUTHENTICATED_USER_NAME, 1000, MAILMSG_E_PROPNOTFOUND, ""},
      {0x1FFF, 1000, MAILMSG_E_PROPNOTFOUND, ""},
  };
  for (const Case& c : cases) {
    char buffer[1000];
    // Clearing the buffer first lets the empty text in the failure cases show that nothing was
    // written, not even a part of the value.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(message->GetStringA(c.property, c.cch, buffer), c.want) << std::hex << c.property;
    EXPECT_STREQ(buffer, c.text) << std::hex << c.property << " (a failure writes nothing)";
  }
  // Starting at 7 shows that the call really stores the 1 that stands for true.
  DWORD trusted = 7;
  ASSERT_EQ(message->GetDWORD(IMMPID_MP_TRUSTED_ORIGIN, &trusted), S_OK);
  EXPECT_EQ(trusted, 1u);
  EXPECT_EQ(message->GetDWORD(IMMPID_MP_SENDER_ADDRESS_SMTP, &trusted), E_INVALIDARG)
      << "a string is no DWORD";
}

TEST(MailMessage, GetPropertyTellsTheSizeNeeded) {
  ComPtr<MailMessage> message = sample();
  BYTE value[4] = {1, 2, 3, 4};
  ASSERT_EQ(message->PutProperty(0x1E00, 4, value), S_OK);
  DWORD needed = 0;
  BYTE small[3] = {};
  // Too small a buffer still reports the full size, here 4 for a buffer of 3, so a caller can
  // allocate that much and ask again.
  EXPECT_EQ(message->GetProperty(0x1E00, 3, &needed, small), kInsufficient);
  EXPECT_EQ(needed, 4u);
  BYTE out[8] = {};
  ASSERT_EQ(message->GetProperty(0x1E00, 8, &needed, out), S_OK);
  EXPECT_EQ(std::memcmp(out, value, 4), 0);
  ASSERT_EQ(message->PutStringA(0x1E01, "text"), S_OK);
  ASSERT_EQ(message->GetProperty(0x1E01, 8, &needed, out), S_OK);
  // "text" takes 4 characters and a NUL, hence 5. The size reported on success is that of the
  // value, not of the 8-byte buffer.
  EXPECT_EQ(needed, 5u) << "a string is kept with its NUL";
}

TEST(MailMessage, RecipientsByIndex) {
  ComPtr<MailMessage> message = sample();
  ComPtr<IMailMsgRecipients> recipients;
  ASSERT_EQ(message->QueryInterface(IID_IMailMsgRecipients, recipients.putVoid()), S_OK);
  DWORD count = 0;
  ASSERT_EQ(recipients->Count(&count), S_OK);
  ASSERT_EQ(count, 2u);
  char buffer[1000];
  ASSERT_EQ(recipients->GetStringA(1, IMMPID_RP_ADDRESS_SMTP, sizeof buffer, buffer), S_OK);
  EXPECT_STREQ(buffer, "carol@example.net");
  // Indexes start at 0, so with two recipients 2 is the first one out of range. A valid index with
  // an unknown property gives a different code, as the next check shows.
  EXPECT_EQ(recipients->GetStringA(2, IMMPID_RP_ADDRESS_SMTP, sizeof buffer, buffer),
            E_INVALIDARG);
  EXPECT_EQ(recipients->GetStringA(0, 0x2FFF, sizeof buffer, buffer), MAILMSG_E_PROPNOTFOUND);
  ComPtr<IMailMsgProperties> same;
  EXPECT_EQ(recipients->QueryInterface(IID_IMailMsgProperties, same.putVoid()), S_OK);
}

TEST(MailMessage, ContentAtOffsets) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    ComPtr<MailMessage> message = form.make("0123456789");
    ASSERT_TRUE(message);
    BYTE block[16] = {};
    DWORD done = 0;
    ASSERT_EQ(message->ReadContent(7, 16, &done, block, nullptr), S_OK);
    EXPECT_EQ(done, 3u) << "fewer bytes near the end";
    EXPECT_EQ(std::string(block, block + 3), "789");
    // An offset equal to the size is still valid and reads 0 bytes with S_OK; only an offset
    // beyond it, 11 for these 10 bytes, is refused, for reads and writes alike.
    ASSERT_EQ(message->ReadContent(10, 4, &done, block, nullptr), S_OK);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(message->ReadContent(11, 4, &done, block, nullptr), E_INVALIDARG);
    EXPECT_EQ(message->WriteContent(11, 1, &done, block, nullptr), E_INVALIDARG);
    BYTE tail[] = {'a', 'b', 'c'};
    // Three bytes written at offset 9 replace the "9" and add two more, so the content grows from
    // 10 to 12 bytes.
    ASSERT_EQ(message->WriteContent(9, 3, &done, tail, nullptr), S_OK);
    DWORD size = 0;
    ASSERT_EQ(message->GetContentSize(&size, nullptr), S_OK);
    EXPECT_EQ(size, 12u);
    ASSERT_EQ(message->ReadContent(8, 4, &done, block, nullptr), S_OK);
    EXPECT_EQ(std::string(block, block + done), "8abc") << "reads see the writes";
    ASSERT_EQ(message->SetContentSize(4, nullptr), S_OK);
    std::vector<BYTE> now = message->content();
    EXPECT_EQ(std::string(now.begin(), now.end()), "0123");
    // One byte over kMaxMailContent is refused.
    EXPECT_EQ(message->SetContentSize(platform::smtp::kMaxMailContent + 1u, nullptr),
              E_OUTOFMEMORY);
  }
}

TEST(MailMessage, ChangedMeansDifferentBytes) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    ComPtr<MailMessage> message = form.make("same");
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->contentChanged());
    BYTE again[] = {'s', 'a', 'm', 'e'};
    DWORD done = 0;
    // A write alone does not count as a change: the content is judged by its bytes, so a sink that
    // stores back what it read leaves the message unchanged.
    ASSERT_EQ(message->WriteContent(0, 4, &done, again, nullptr), S_OK);
    ASSERT_EQ(message->SetContentSize(4, nullptr), S_OK);
    EXPECT_FALSE(message->contentChanged()) << "rewritten with the same bytes";
    BYTE other[] = {'S'};
    ASSERT_EQ(message->WriteContent(0, 1, &done, other, nullptr), S_OK);
    EXPECT_TRUE(message->contentChanged());
  }
}

TEST(MailMessage, ASpooledContentStaysAsItCame) {
  // A header block longer than a spool block: the properties come from all of it.
  std::string content = "X-Long: " + std::string(platform::smtp::SpoolFile::kBlock, 'l') +
                        "\r\nSubject: after the long one\r\n\r\nbody\r\n";
  std::shared_ptr<const platform::smtp::SpoolFile> spool = spoolOf(content);
  ComPtr<MailMessage> message = MailMessage::create({}, spool);
  ASSERT_TRUE(message);
  char subject[64] = {};
  ASSERT_EQ(message->GetStringA(IMMPID_MP_RFC822_MSG_SUBJECT, sizeof subject, subject), S_OK);
  EXPECT_STREQ(subject, "after the long one");
  EXPECT_EQ(message->contentFile(), spool) << "read, not copied";

  BYTE change[] = {'B'};
  DWORD done = 0;
  // The filler and the headers do not contain "body", so this finds the start of the body, well
  // past the first spool block.
  size_t bodyAt = content.find("body");
  ASSERT_EQ(message->WriteContent(static_cast<DWORD>(bodyAt), 1, &done, change, nullptr), S_OK);
  EXPECT_TRUE(message->contentChanged());
  std::shared_ptr<const platform::smtp::SpoolFile> now = message->contentFile();
  ASSERT_TRUE(now);
  EXPECT_NE(now, spool) << "the changes went to a working copy";
  std::vector<BYTE> original(content.size());
  // Reads the original spool directly, not through the message, to show that the write above did
  // not reach it.
  ASSERT_EQ(*spool->readAt(0, original), content.size());
  EXPECT_EQ(std::string(original.begin(), original.end()), content);
  std::vector<BYTE> changed = message->content();
  EXPECT_EQ(std::string(changed.begin(), changed.end()).substr(bodyAt, 4), "Body");
  // One byte was replaced and none added, so the working copy is as long as the original.
  EXPECT_EQ(now->size(), content.size());
}

TEST(MailMessage, TopLevelHeaders) {
  // Unfolding takes out the line break but keeps the tab, giving "a\tb", and names match in any
  // case. The blank line ends the search, bare LF line ends are accepted, and a missing header or
  // an empty content gives an empty string.
  struct Case {
    const char* content;
    const char* name;
    const char* want;
  } cases[] = {
      {"Subject: a\r\n\tb\r\nX: y\r\n\r\n", "subject", "a\tb"},
      {"X: y\r\n\r\nSubject: body\r\n", "Subject", ""},
      {"Subject:tight\nX: y\n\n", "Subject", "tight"},
      {"", "Subject", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::smtp::topLevelHeader(bytesOf(c.content), c.name), c.want) << c.content;
}

} // namespace
