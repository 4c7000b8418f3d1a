// platform/mapi/tests/submission_test.cpp - delivery to inboxes, sent items, the outbound queue

#include "mapi_test_support.h"

#include "platform/mapi/outbound_queue.h"
#include "platform/mapi/simple_mapi.h"
#include "platform/mapi/store_impl.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <spawn.h>
#include <sys/wait.h>

// Submits messages end to end against a fixture organisation and checks where the copies land. The
// tests create a message in alice's outbox, submit it, then log on as each recipient to read the
// copies back and list the outbound queue for addresses outside the organisation. compose builds
// the message through Extended MAPI calls, and contents flattens a folder into plain records that
// are easy to compare. One test goes through Simple MAPI instead, and one gives the queued file to
// Python so that an independent parser judges the MIME. compose works on the outbox that SetUp
// opened, so it can run only inside a test body.
extern char** environ;

namespace platform::mapi::testing {
namespace {

// Runs a program with an argument vector; its exit status, or -1.
int run(const std::vector<std::string>& args) {
  // These pointers lead into the strings of args and stay valid only while args is unchanged. The
  // vector must not be empty, because its first string names the program.
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  // The spawned program finds the end of its arguments by this null pointer; no count is passed.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks the program up on PATH and returns an error number, not -1, so anything but
  // 0 is a failure. With no file actions the child shares this process's output, and a Python
  // traceback shows up in the test log.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  // A child ended by a signal has no exit status; it gives -1, which cannot be mistaken for the 0
  // of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  // Binary mode keeps line endings and attachment bytes as they are on disk. A file that does not
  // open reads as an empty string, so a comparison fails rather than the helper.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses a message file with Python's email package: writes "<subject>\n<to>\n<name>\n"
// to out and the first attachment's decoded bytes to data.
constexpr const char* kParser = R"py(
import email, sys
from email import policy
with open(sys.argv[1], 'rb') as f:
    m = email.message_from_binary_file(f, policy=policy.default)
parts = [p for p in m.iter_attachments()]
body = m.get_body(preferencelist=('plain',))
with open(sys.argv[2], 'w') as out:
    out.write(str(m['subject']) + '\n' + str(m['to']) + '\n')
    out.write((parts[0].get_filename() if parts else '') + '\n')
    out.write(body.get_content().strip() + '\n')
    out.write(str(m['bcc']) + '\n')
with open(sys.argv[3], 'wb') as data:
    data.write(parts[0].get_payload(decode=True) if parts else b'')
)py";

// Keeps alice's session, private store and outbox open for the length of a test. Each depends on
// the one before it, which fixes the order in SetUp and the reverse order in TearDown.
class SubmissionTest : public OrgFixture {
protected:
  void SetUp() override {
    // The base fixture comes first, since the logon below needs the organisation it sets up.
    OrgFixture::SetUp();
    session_ = logon("alice");
    store_ = privateStore(session_.get());
    outbox_ = folderByTag(store_.get(), PR_IPM_OUTBOX_ENTRYID, MAPI_MODIFY);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a null
    // outbox.
    ASSERT_TRUE(outbox_);
  }
  void TearDown() override {
    // The objects are released from the inside out, and before the base fixture takes down what
    // they were opened from.
    outbox_.reset();
    store_.reset();
    session_.reset();
    OrgFixture::TearDown();
  }

  // A message in the outbox to the resolved recipients, with one attachment.
  ComPtr<IMessage> compose(const std::vector<std::pair<std::string, LONG>>& recipients,
                           const std::string& data, bool sentItems, bool deleteAfter) {
    ComPtr<IMessage> message;
    // The checks in this helper are EXPECT, because ASSERT returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(outbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
    std::vector<PropValue> props{makeString(PR_SUBJECT, "Quarterly figures \xC3\xA9t\xC3\xA9"),
                                 makeString(PR_BODY, "See the attached file."),
                                 makeString(PR_MESSAGE_CLASS, "IPM.Note"),
                                 makeBool(PR_DELETE_AFTER_SUBMIT, deleteAfter)};
    if (sentItems) {
      LPSPropValue sent = nullptr;
      EXPECT_EQ(HrGetOneProp(store_.get(), PR_IPM_SENTMAIL_ENTRYID, &sent), S_OK);
      // Naming the sent items folder on the message is what asks for a copy there after
      // submission. The entry ID is copied into a string first, as the buffer it came from is
      // freed on the next line.
      props.push_back(makeBinary(PR_SENTMAIL_ENTRYID,
                                 std::string(reinterpret_cast<char*>(sent->Value.bin.lpb), sent->Value.bin.cb)));
      MAPIFreeBuffer(sent);
    }
    ULONG count = 0;
    LPSPropValue values = nullptr;
    EXPECT_EQ(allocateProps(props, &count, &values), S_OK);
    EXPECT_EQ(message->SetProps(count, values, nullptr), S_OK);
    MAPIFreeBuffer(values);
    ComPtr<IAddrBook> book;
    EXPECT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book.put()), S_OK);
    LPADRLIST list = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(recipients.size())), reinterpret_cast<void**>(&list));
    list->cEntries = static_cast<ULONG>(recipients.size());
    for (size_t i = 0; i < recipients.size(); ++i) {
      LPSPropValue row = nullptr;
      // Each row is allocated separately and handed to the list, so it is not freed here. The
      // variable count is reused for the number of properties in the row.
      EXPECT_EQ(allocateProps({makeString(PR_DISPLAY_NAME, recipients[i].first),
                               makeLong(PR_RECIPIENT_TYPE, recipients[i].second)},
                              &count, &row),
                S_OK);
      list->aEntries[i] = {0, count, row};
    }
    // The rows hold only a name and a recipient type until ResolveName fills in the addressing
    // properties, so this has to happen before the list is given to the message.
    EXPECT_EQ(book->ResolveName(0, 0, nullptr, list), S_OK);
    EXPECT_EQ(message->ModifyRecipients(0, list), S_OK);
    // Frees the rows along with the list, including whatever ResolveName put in them.
    FreePadrlist(list);
    ULONG num = 0;
    ComPtr<IAttach> attach;
    EXPECT_EQ(message->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
    EXPECT_EQ(setLong(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE), S_OK);
    EXPECT_EQ(setText(attach.get(), PR_ATTACH_FILENAME, "figures.xls"), S_OK);
    EXPECT_EQ(setText(attach.get(), PR_ATTACH_MIME_TAG, "application/vnd.ms-excel"), S_OK);
    {
      // The inner scope releases the stream before SaveChanges is called on the attachment, so
      // that the written data is complete by then.
      ComPtr<IStream> stream;
      EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                     MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(stream.put())),
                S_OK);
      EXPECT_EQ(writeAll(stream.get(), data), S_OK);
    }
    // Saves the attachment into the message. The message itself is not saved here, because the
    // caller goes on to SubmitMessage.
    EXPECT_EQ(attach->SaveChanges(0), S_OK);
    return message;
  }

  // What the tests compare about one delivered message. An empty data means that there was no
  // first attachment, that it could not be read or that it had no bytes.
  struct Seen {
    std::string subject;
    LONG flags = 0;
    std::string data;
    size_t recipients = 0;
  };

  // The messages of a user's folder (by store property, or the inbox).
  std::vector<Seen> contents(const char* user, ULONG folderTag) {
    // Each call logs on anew as the given user, so the result is what that mailbox shows and not
    // the state of objects the fixture still holds open.
    ComPtr<IMAPISession> session = logon(user);
    ComPtr<IMsgStore> store = privateStore(session.get());
    ComPtr<IMAPIFolder> folder = folderTag ? folderByTag(store.get(), folderTag) : inbox(store.get());
    ComPtr<IMAPITable> table;
    EXPECT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
    std::vector<Seen> out;
    // The indexes into row below follow this column list: 0 is the entry ID, 1 the subject, 2 the
    // flags.
    for (const auto& row : allRows(table.get(), {PR_ENTRYID, PR_SUBJECT, PR_MESSAGE_FLAGS})) {
      Seen seen{stringOf(row[1]), static_cast<LONG>(row[2].integer), {}, 0};
      ComPtr<IMessage> message;
      ULONG type = 0;
      EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(row[0].bytes.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<char*>(row[0].bytes.data())),
                                 nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(message.put())),
                S_OK);
      ComPtr<IAttach> attach;
      // A message without an attachment is not an error here; data stays empty and the test
      // decides whether that matters.
      if (SUCCEEDED(message->OpenAttach(0, nullptr, 0, attach.put()))) {
        ComPtr<IStream> stream;
        if (SUCCEEDED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                           reinterpret_cast<LPUNKNOWN*>(stream.put()))))
          seen.data = readAll(stream.get());
      }
      ComPtr<IMAPITable> recipients;
      EXPECT_EQ(message->GetRecipientTable(0, recipients.put()), S_OK);
      ULONG n = 0;
      recipients->GetRowCount(0, &n);
      seen.recipients = n;
      out.push_back(std::move(seen));
    }
    return out;
  }

  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPIFolder> outbox_;
};

TEST_F(SubmissionTest, TwoUsersAndAnOutsideAddress) {
  // The explicit length 9 keeps the zero byte at the front of the tail; without it the string
  // would end there and add nothing. Zero, CR, LF and 0xFF are bytes that a text-minded path or a
  // wrong transfer encoding would damage.
  std::string data = patternBytes(11, 70000) + std::string("\0\r\n\xFF tail", 9);
  // The four recipients cover a display name, an alias, an address outside the directory and a
  // blind copy. The two flags ask for a sent items copy and no deletion.
  ComPtr<IMessage> message = compose({{"Bob Baker", MAPI_TO}, {"carol", MAPI_CC},
                                      {"out@else.test", MAPI_TO}, {"svc", MAPI_BCC}},
                                     data, true, false);
  ASSERT_EQ(message->SubmitMessage(0), S_OK);
  // Once submitted, the message refuses further changes, so the copies cannot differ from what was
  // sent.
  EXPECT_EQ(setText(message.get(), PR_SUBJECT, "late"), MAPI_E_SUBMITTED);
  for (const char* user : {"bob", "carol", "svc"}) {
    auto inboxItems = contents(user, 0);
    ASSERT_EQ(inboxItems.size(), 1u) << user;
    EXPECT_EQ(inboxItems[0].subject, "Quarterly figures \xC3\xA9t\xC3\xA9") << user;
    // Both bits must be clear at once: a delivered copy starts unread and no longer counts as a
    // draft.
    EXPECT_EQ(inboxItems[0].flags & (MSGFLAG_READ | MSGFLAG_UNSENT), 0) << user << ": unread, sent";
    EXPECT_TRUE(inboxItems[0].data == data) << user << ": attachment intact";
    EXPECT_EQ(inboxItems[0].recipients, 3u) << user << ": the blind copy is not shown";
  }
  auto sent = contents("alice", PR_IPM_SENTMAIL_ENTRYID);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].flags & MSGFLAG_READ, 0);
  EXPECT_EQ(sent[0].flags & MSGFLAG_UNSENT, 0);
  // The sender's copy keeps all four recipients, including the blind one, while the delivered
  // copies show 4 - 1 = 3.
  EXPECT_EQ(sent[0].recipients, 4u);
  EXPECT_TRUE(contents("alice", PR_IPM_OUTBOX_ENTRYID).empty()) << "moved to sent items";

  auto queued = listOutbound();
  ASSERT_TRUE(queued.ok()) << queued.detail();
  ASSERT_EQ(queued->size(), 1u);
  const OutboundItem& item = queued->front();
  EXPECT_EQ(item.sender, "alice@example.test");
  // The queue entry lists only the outside address; the three inside recipients were served from
  // the stores and must not be mailed a second time.
  EXPECT_EQ(item.recipients, std::vector<std::string>{"out@else.test"});
  std::string script = machine_->path("parse.py");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(script) << kParser;
  std::string summary = machine_->path("summary.txt"), payload = machine_->path("payload.bin");
  ASSERT_EQ(run({"python3", script, item.messagePath, summary, payload}), 0)
      << readFile(item.messagePath).substr(0, 2000);
  std::string parsed = readFile(summary);
  EXPECT_NE(parsed.find("Quarterly figures \xC3\xA9t\xC3\xA9\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("out@else.test"), std::string::npos) << parsed;
  // The To header still names Bob although this file is not queued for him, since an outside
  // reader should see whom else the message went to.
  EXPECT_NE(parsed.find("Bob Baker <bob@example.test>"), std::string::npos) << parsed;
  // These are the parser's last lines in order: attachment name, body, then the Bcc header. Python
  // prints None for an absent header, so the blind recipient does not leak into the mail.
  EXPECT_NE(parsed.find("\nfigures.xls\nSee the attached file.\nNone\n"), std::string::npos) << parsed;
  EXPECT_TRUE(readFile(payload) == data) << "the attachment survives MIME";
}

TEST_F(SubmissionTest, ListsExpandOnceAndDeleteAfterSubmitLeavesNoCopy) {
  // Bob is reached twice, through the list and by name. The flags ask for no sent items copy and
  // for deletion, so afterwards both of alice's folders must be empty.
  ComPtr<IMessage> message = compose({{"team", MAPI_TO}, {"bob", MAPI_CC}}, "small", false, true);
  ASSERT_EQ(message->SubmitMessage(0), S_OK);
  EXPECT_EQ(contents("bob", 0).size(), 1u) << "bob is in the list and named: one copy";
  EXPECT_EQ(contents("carol", 0).size(), 1u);
  EXPECT_TRUE(contents("alice", PR_IPM_OUTBOX_ENTRYID).empty());
  EXPECT_TRUE(contents("alice", PR_IPM_SENTMAIL_ENTRYID).empty());
  auto queued = listOutbound();
  ASSERT_TRUE(queued.ok());
  EXPECT_TRUE(queued->empty()) << "nobody outside";
}

TEST_F(SubmissionTest, AnUnknownRecipientDeliversNothing) {
  ComPtr<IMessage> message;
  ASSERT_EQ(outbox_->CreateMessage(nullptr, 0, message.put()), S_OK);
  // The same message is used again below, so this refusal must leave it open to changes.
  EXPECT_EQ(message->SubmitMessage(0), MAPI_E_NO_RECIPIENTS);
  LPADRLIST list = nullptr;
  MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(2)), reinterpret_cast<void**>(&list));
  list->cEntries = 2;
  ULONG count = 0;
  LPSPropValue row = nullptr;
  // The entry IDs are built by hand rather than through ResolveName, so that one for a user the
  // directory lacks can get onto the message.
  std::string bob = makeDirectoryEntryId({DT_MAILUSER, builder_->userDn("bob")});
  std::string gone = makeDirectoryEntryId({DT_MAILUSER, builder_->userDn("gone")});
  ASSERT_EQ(allocateProps({makeBinary(PR_ENTRYID, bob), makeLong(PR_RECIPIENT_TYPE, MAPI_TO)}, &count, &row), S_OK);
  list->aEntries[0] = {0, count, row};
  ASSERT_EQ(allocateProps({makeBinary(PR_ENTRYID, gone), makeLong(PR_RECIPIENT_TYPE, MAPI_TO)}, &count, &row), S_OK);
  list->aEntries[1] = {0, count, row};
  ASSERT_EQ(message->ModifyRecipients(0, list), S_OK);
  FreePadrlist(list);
  // Bob stands first in the list and is valid, so his empty inbox shows that recipients are
  // checked before the first copy is delivered.
  EXPECT_EQ(message->SubmitMessage(0), MAPI_E_NOT_FOUND);
  EXPECT_TRUE(contents("bob", 0).empty());
}

TEST_F(SubmissionTest, SimpleMapiSendsAFile) {
  std::string file = machine_->path("report.txt");
  std::ofstream(file) << "report body";
  LHANDLE handle = 0;
  ASSERT_EQ(MAPILogon(0, const_cast<LPSTR>("alice"), nullptr, 0, 0, &handle), SUCCESS_SUCCESS);
  // The first recipient has only a name, which must be looked up; the second has only an address
  // with its type prefix, which needs no directory entry.
  MapiRecipDesc recips[2] = {{0, MAPI_TO, const_cast<LPSTR>("Bob Baker"), nullptr, 0, nullptr},
                             {0, MAPI_TO, nullptr, const_cast<LPSTR>("SMTP:far@away.test"), 0, nullptr}};
  MapiFileDesc files[1] = {{0, 0, 0, file.data(), nullptr, nullptr}};
  MapiMessage mail{};
  mail.lpszSubject = const_cast<LPSTR>("Simple");
  mail.lpszNoteText = const_cast<LPSTR>("text");
  mail.nRecipCount = 2;
  mail.lpRecips = recips;
  mail.nFileCount = 1;
  mail.lpFiles = files;
  EXPECT_EQ(MAPISendMail(handle, 0, &mail, 0, 0), SUCCESS_SUCCESS);
  auto bobs = contents("bob", 0);
  ASSERT_EQ(bobs.size(), 1u);
  EXPECT_EQ(bobs[0].data, "report body");
  EXPECT_EQ(contents("alice", PR_IPM_SENTMAIL_ENTRYID).size(), 1u);
  auto queued = listOutbound();
  ASSERT_TRUE(queued.ok());
  // Only the outside address is queued; Bob's copy went straight to his inbox.
  EXPECT_EQ(queued->size(), 1u);
  MapiRecipDesc nobody{0, MAPI_TO, const_cast<LPSTR>("Nobody Known"), nullptr, 0, nullptr};
  // Reuses the same mail with its file, so the unknown name is the only reason left for the call
  // to fail.
  mail.lpRecips = &nobody;
  mail.nRecipCount = 1;
  EXPECT_EQ(MAPISendMail(handle, 0, &mail, 0, 0), static_cast<ULONG>(MAPI_E_UNKNOWN_RECIPIENT));
  EXPECT_EQ(MAPILogoff(handle, 0, 0, 0), SUCCESS_SUCCESS);
  // The first logoff ends the session, so its handle is refused from then on.
  EXPECT_EQ(MAPILogoff(handle, 0, 0, 0), static_cast<ULONG>(MAPI_E_INVALID_SESSION));
}

} // namespace
} // namespace platform::mapi::testing
