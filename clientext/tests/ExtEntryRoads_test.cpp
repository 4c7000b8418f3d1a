// clientext/tests/ExtEntryRoads_test.cpp - the send, read and open roads in this process
//
// The extension's objects run in this process, inside the mail-client host (or on a
// message of the test's own), so that the store's fault rules reach the calls the roads
// make: whatever fails while a captured file is written, the message goes out with the
// file's data or not at all. The names the roads put back and give to archives too.

#include "clientext/ExtEntry.h"

#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtServices.h"
#include "clientext/tests/stored_mail.h"

#include "common/CompDec.h"
#include "common/ExecutionTrace.h"

#include "platform/hosts/mail_client/mail_client_callback.h"
#include "platform/hosts/mail_client/mail_client_host.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/mapi/store_builder.h"
#include "platform/win/message_box_recorder.h"
#include "platform/win/registry.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using platform::com::ComPtr;
using platform::hosts::mail_client::HostOptions;
using platform::hosts::mail_client::LoadedExtension;
using platform::hosts::mail_client::MailClientHost;
using platform::mapi::FaultRule;
using platform::mapi::FaultScope;

// Reads in binary, so the bytes come back unchanged. A file that cannot be opened gives an empty
// string and no error, so a search in a trace that was never written finds nothing.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ExtEntryRoadsTest : public ::testing::Test {
protected:
  // The temporary machine has to exist first, because dir_ and report.doc lie under its root. MAPI
  // is initialised before the server and its users are built. The recorder takes the place of the
  // user interface, so the message boxes can be read back with boxSaid.
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    SetStartupDecision(StartupDecision::NotTaken);
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
    MAPIInitialize(nullptr);
    stored_mail::buildServerWithUsers({"alice", "bob"});
    dir_ = machine_->root();
    original_ = std::string(40 * 1024, ' ');
    // The letters follow a fixed pattern that repeats every 338 bytes: index 0 gives 'a', 1 gives
    // 'h', and 13 gives (91 + 1) % 26 = 14, which is 'o'. The 40 KB therefore compress well, and
    // the archive can be expected to be smaller than the file.
    for (size_t i = 0; i < original_.size(); ++i)
      original_[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    std::ofstream(dir_ / "report.doc", std::ios::binary) << original_;
  }
  // Tracing stops first, since an ASSERT can leave a test between its two SetTraceMode calls with
  // a log still open under the machine's root. The recorder is a member of the fixture, so it is
  // unregistered before the fixture is destroyed, and the machine goes last.
  void TearDown() override {
    SetTraceMode("none", 3, "");
    MAPIUninitialize();
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    SetStartupDecision(StartupDecision::NotTaken);
    machine_.reset();
  }

  // Creates the key when it is missing and opens it otherwise, so a test may call this in any
  // order and as often as it likes. A failed ASSERT here leaves only this helper; the test that
  // called it goes on with the failure recorded.
  void setUserValue(const char *key, DWORD value) {
    platform::win::UniqueKey settings;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                              "Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, settings.put(), nullptr),
              0);
    ASSERT_EQ(RegSetValueExA(settings.get(), key, 0, REG_DWORD,
                             reinterpret_cast<const BYTE *>(&value), sizeof value),
              0);
  }

  // Gives -1 when the key or the value is missing, or when the value is longer than a DWORD, so a
  // setting that was never written can be told from one that holds 0.
  static int userValue(const char *key) {
    platform::win::UniqueKey settings;
    DWORD value = 0, size = sizeof value;
    if (RegOpenKeyExA(HKEY_CURRENT_USER,
                      "Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings", 0,
                      KEY_READ, settings.put()) != 0 ||
        RegQueryValueExA(settings.get(), key, nullptr, nullptr, reinterpret_cast<BYTE *>(&value),
                         &size) != 0)
      return -1;
    return static_cast<int>(value);
  }

  // The profile's word that says whether its mail is kept in an offline store (0).
  static void useOfflineStore(const char *profile, bool offline) {
    stored_mail::Mailbox mailbox(profile);
    platform::com::ComPtr<IProfSect> section;
    ASSERT_EQ(mailbox.session->OpenProfileSection(
                  reinterpret_cast<LPMAPIUID>(const_cast<char *>(pbGlobalProfileSectionGuid)),
                  nullptr, MAPI_MODIFY, section.put()),
              S_OK);
    SPropValue word{};
    word.ulPropTag = PROP_TAG(PT_LONG, 0x6661);
    // The word is inverted: offline writes 0, not offline writes 1. Both are written explicitly,
    // so that a later case undoes what an earlier one left in the same profile.
    word.Value.l = offline ? 0 : 1;
    ASSERT_EQ(section->SetProps(1, &word, nullptr), S_OK);
    ASSERT_EQ(section->SaveChanges(0), S_OK);
  }

  // A message of the user's own, in the Inbox, for the events of a compose window.
  static ComPtr<IMessage> ownMessage(stored_mail::Mailbox &mailbox, const char *subject) {
    ComPtr<IMessage> message;
    SPropValue props[2]{};
    props[0].ulPropTag = PR_MESSAGE_CLASS;
    props[0].Value.lpszA = const_cast<LPSTR>("IPM.Note");
    props[1].ulPropTag = PR_SUBJECT;
    props[1].Value.lpszA = const_cast<LPSTR>(subject);
    // A failure gives a null pointer, which the callers check, because ASSERT cannot be used in a
    // function that returns a value. The message is handed back open and unsaved.
    if (FAILED(mailbox.inbox->CreateMessage(nullptr, 0, message.put())) ||
        FAILED(message->SetProps(2, props, nullptr)))
      return nullptr;
    return message;
  }
  // An attachment of `message` named `name`, with the attach method given; its number.
  static ComPtr<IAttach> namedAttachment(IMessage *message, const std::string &name, LONG method,
                                         ULONG &number) {
    ComPtr<IAttach> attachment;
    SPropValue props[4]{};
    // The three name properties get the same string, so the extension finds `name` whichever of
    // them it reads. They fill props[0] to props[2]; the attach method takes props[3].
    const ULONG tags[] = {PR_ATTACH_FILENAME, PR_ATTACH_LONG_FILENAME, PR_DISPLAY_NAME};
    for (int i = 0; i < 3; ++i) {
      props[i].ulPropTag = tags[i];
      props[i].Value.lpszA = const_cast<LPSTR>(name.c_str());
    }
    props[3].ulPropTag = PR_ATTACH_METHOD;
    props[3].Value.l = method;
    // CreateAttach fills `number`, which a caller needs to open the attachment again later. The
    // attachment comes back unsaved and without data; saving it is the caller's part, once the
    // extension has had its turn.
    if (FAILED(message->CreateAttach(nullptr, 0, &number, attachment.put())) ||
        FAILED(attachment->SetProps(4, props, nullptr)))
      return nullptr;
    return attachment;
  }
  // The client's callback of a compose window on `message`.
  static ComPtr<IExchExtCallback> composeCallback(stored_mail::Mailbox &mailbox,
                                                  IMessage *message) {
    platform::hosts::mail_client::CallbackSetup setup;
    // The low part, 8217, is the same build number that ends the version string below; keep the
    // two in step.
    setup.buildVersion = EECBGV_BUILDVERSION_MAJOR | 8217;
    setup.clientVersion = "11.0.0.8217";
    setup.session = mailbox.session;
    mailbox.session->OpenAddressBook(0, nullptr, 0, setup.addressBook.put());
    setup.store = mailbox.store;
    setup.object = ComPtr<IMAPIProp>(static_cast<IMAPIProp *>(message));
    return platform::com::makeObject<platform::hosts::mail_client::MailClientCallback,
                                     IExchExtCallback>(std::move(setup));
  }

  // The extension's object installed in a compose window, with its event objects.
  struct ComposeExtension {
    // Holds the reference that ExchEntryPoint returned. It is a raw pointer, so the destructor has
    // to release it by hand.
    LPEXCHEXT object = nullptr;
    ComPtr<IExchExtAttachedFileEvents> files;
    ComPtr<IExchExtMessageEvents> events;
    ComposeExtension() = default;
    // A copy would hold the same raw pointer without a reference of its own, and the two
    // destructors would release it twice.
    ComposeExtension(const ComposeExtension &) = delete;
    ComposeExtension &operator=(const ComposeExtension &) = delete;
    // The event interfaces are let go before the object they were obtained from. After an install
    // that failed halfway this still works, since `object` may be null and the interfaces empty.
    ~ComposeExtension() {
      files = nullptr;
      events = nullptr;
      if (object)
        object->Release();
    }
    // The chain stops at the first step that fails, so a true result means that both event
    // interfaces are set. Install must answer S_OK exactly; S_FALSE, though a success code, counts
    // as not installed.
    bool install(IExchExtCallback *callback) {
      object = ExchEntryPoint();
      return object && object->Install(callback, EECONTEXT_SENDNOTEMESSAGE, 0) == S_OK &&
             object->QueryInterface(IID_IExchExtAttachedFileEvents, files.putVoid()) == S_OK &&
             object->QueryInterface(IID_IExchExtMessageEvents, events.putVoid()) == S_OK;
    }
  };

  static LoadedExtension linkedExtension() {
    LoadedExtension linked;
    linked.entry.valueName = "Plim Compression";
    // The host creates the extension through this pointer to the function linked into the test, so
    // the objects live in this process and the fault rules and the box recorder reach them.
    linked.create = &ExchEntryPoint;
    return linked;
  }

  // alice sends report.doc to bob with the extension linked in; the send's result.
  // `beforeSend` runs once the file is inserted.
  HRESULT sendReport(std::ostringstream &report, const std::function<void()> &beforeSend = {}) {
    // Each call builds a host of its own, which goes when the function returns; the mailboxes
    // stay, so messages pile up over several calls. The steps use EXPECT because the function
    // returns a value: a failed step is recorded, the later ones still run, and the caller judges
    // the result of the send.
    MailClientHost host({}, report);
    host.addLinkedExtension(linkedExtension());
    EXPECT_EQ(host.logon("bob"), S_OK);
    EXPECT_EQ(host.logon("alice"), S_OK);
    EXPECT_EQ(host.compose("Report"), S_OK);
    EXPECT_EQ(host.addRecipient("bob"), S_OK);
    EXPECT_EQ(host.insertFile((dir_ / "report.doc").string()), S_OK);
    // This is the moment between capture and write: the extension has taken its copy of the file,
    // and the send has not used it yet.
    if (beforeSend)
      beforeSend();
    return host.send();
  }

  // Looks for the text as a part of any box recorded since the last clear. Tests clear the
  // recorder just before the step they examine, or a box from an earlier case could satisfy the
  // check.
  bool boxSaid(const std::string &text) const {
    for (const auto &box : boxes_.boxes())
      if (box.text.find(text) != std::string::npos)
        return true;
    return false;
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  // SetUp registers this object by its address, so it has to live until TearDown has unregistered
  // it.
  platform::win::MessageBoxRecorder boxes_;
  fs::path dir_;
  // The bytes of report.doc as written in SetUp, kept to compare with what arrives or with the
  // file afterwards.
  std::string original_;
};

// Each failure while the captured file is written: the message goes with the file's
// own data, or the send is refused; bob never gets an empty attachment.
TEST_F(ExtEntryRoadsTest, AFailureWhileSendingNeverSendsAnEmptyAttachment) {
  struct Case {
    const char *label;
    FaultRule rule;
    bool sent; // else refused
  };
  // The last number of a rule separates the two IStream cases. With 1 a single Write fails, which
  // costs the archive but leaves the plain data to be written, so the message goes. With -1 the
  // writes go on failing, neither form can be stored, and the send must be refused.
  const std::vector<Case> cases = {
      {"no fault", {}, true},
      {"the archive cannot be written", {"IStream", "Write", MAPI_E_DISK_ERROR, 0, 1}, true},
      {"the marks cannot be set", {"IAttach:report.ZIP", "SetProps", MAPI_E_NO_ACCESS, 0, 1}, true},
      {"no data can be written", {"IStream", "Write", MAPI_E_DISK_ERROR, 0, -1}, false},
      {"the attachment cannot be saved",
       {"IAttach:report.ZIP", "SaveChanges", MAPI_E_DISK_ERROR, 0, -1},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::ostringstream report;
    HRESULT hr;
    {
      // The scope closes before bob's mailbox is opened, so that the faults meant for the send do
      // not reach the reads that check it. An empty rule object means that nothing is injected.
      FaultScope scope;
      if (!c.rule.object.empty())
        platform::mapi::injectFault(c.rule);
      boxes_.clear();
      hr = sendReport(report);
    }
    stored_mail::Mailbox bob("bob");
    auto messages = bob.messages();
    if (!c.sent) {
      EXPECT_EQ(hr, E_ABORT) << report.str();
      EXPECT_TRUE(boxSaid("has not been sent")) << "the user is told";
      continue;
    }
    ASSERT_EQ(hr, S_OK) << report.str();
    // bob's mailbox is kept from case to case, so the last message is taken as the one just sent.
    ASSERT_FALSE(messages.empty());
    auto attachments = bob.attachments(messages.back().get());
    ASSERT_EQ(attachments.size(), 1u);
    const auto &got = attachments[0];
    // Either form is accepted here, provided that name and data belong together: the archive under
    // report.ZIP, or the original bytes under report.doc. A mixture, such as plain data still
    // named report.ZIP, fails.
    if (got.compressed == 1) {
      EXPECT_EQ(got.longFileName, "report.ZIP");
      EXPECT_LT(got.data.size(), original_.size());
    } else {
      EXPECT_EQ(got.longFileName, "report.doc") << "the plain data keeps its own name";
      EXPECT_TRUE(got.data == original_) << "the file's own data";
    }
    EXPECT_FALSE(got.data.empty());
    // Only the case without a fault may arrive compressed. The label is turned into a std::string
    // because comparing two char pointers would compare addresses and not text.
    EXPECT_EQ(std::string(c.label) == "no fault", got.compressed == 1) << c.label;
  }
  EXPECT_EQ(std::ifstream(dir_ / "report.doc").good(), true) << "the user's file stays";
}

// The message limits refuse the send with the user's message.
TEST_F(ExtEntryRoadsTest, LimitsRefuseTheSendWithTheirMessage) {
  struct Case {
    const char *key;
    DWORD limit;
    const char *message;
  };
  std::string big(1100 * 1024, 'x');
  std::ofstream(dir_ / "report.doc", std::ios::binary) << big;
  // The limits count in kilobytes, and the file has 1100 of them, so it is over both. The pair
  // also checks the wording: 1000 is shown as 1M, while 999 stays 999K.
  const std::vector<Case> cases = {
      {"MaxSizeUncompressed", 1000, "allowed uncompressed size of 1M"},
      {"MaxSizeUncompressed", 999, "allowed uncompressed size of 999K"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.limit));
    setUserValue(c.key, c.limit);
    boxes_.clear();
    std::ostringstream report;
    EXPECT_EQ(sendReport(report), E_ABORT) << report.str();
    EXPECT_TRUE(boxSaid(c.message)) << report.str();
  }
  // Zero takes the uncompressed limit out of play, so the refusals that follow have to come from
  // the compressed size.
  setUserValue("MaxSizeUncompressed", 0);
  // The file is 1100 KB of one letter and shrinks to very little. The limit is set to 1 KB so that
  // even this archive is over it.
  setUserValue("MaxSizeCompressed", 1);
  boxes_.clear();
  std::ostringstream report;
  EXPECT_EQ(sendReport(report), E_ABORT) << report.str();
  EXPECT_TRUE(boxSaid("allowed compressed size of 1K")) << "the compressed size counts after";
  // Data that does not compress stays above 1000 KB after compression.
  std::string dense(1100 * 1024, '\0');
  unsigned word = 12345;
  // The shift and the cast keep bits 23 to 30 of each product. The low bits of such a generator
  // repeat after a few steps and would compress. The fixed seed gives the same bytes on each run,
  // and unsigned overflow simply wraps.
  for (char &c : dense)
    c = static_cast<char>((word = word * 1103515245u + 12345u) >> 23);
  std::ofstream(dir_ / "report.doc", std::ios::binary) << dense;
  setUserValue("MaxSizeCompressed", 1000);
  boxes_.clear();
  std::ostringstream denseReport;
  EXPECT_EQ(sendReport(denseReport), E_ABORT) << denseReport.str();
  EXPECT_TRUE(boxSaid("allowed compressed size of 1M")) << denseReport.str();
  // Every send of this test was refused, so one look at the end covers them all.
  stored_mail::Mailbox bob("bob");
  EXPECT_TRUE(bob.messages().empty()) << "nothing was sent";
}

// A captured file whose copy is gone by the time of the send: the message is not sent
// with an empty attachment; the user is told.
TEST_F(ExtEntryRoadsTest, ACaptureWhoseCopyIsGoneRefusesTheSend) {
  std::ostringstream report;
  size_t removed = 0;
  HRESULT sent = sendReport(report, [&] {
    // rfind with position 0 is a test for a prefix: only a report.doc whose folder name begins
    // with "Qvx" is removed. The user's own report.doc lies directly in dir_ and is passed over.
    for (const auto &entry : fs::recursive_directory_iterator(dir_))
      if (entry.path().filename() == "report.doc" &&
          entry.path().parent_path().filename().string().rfind("Qvx", 0) == 0)
        removed += fs::remove(entry.path()) ? 1 : 0;
    boxes_.clear();
  });
  // Without exactly one removed copy the hook did not set up the situation, and the checks below
  // would prove nothing.
  ASSERT_EQ(removed, 1u) << "the extension's copy\n" << report.str();
  EXPECT_EQ(sent, E_ABORT) << report.str();
  EXPECT_TRUE(boxSaid("has not been sent")) << report.str();
  stored_mail::Mailbox bob("bob");
  EXPECT_TRUE(bob.messages().empty()) << "nothing went out";
  EXPECT_TRUE(fs::exists(dir_ / "report.doc")) << "the user's file stays";
}

// A data-less attachment that the road deletes and cannot: the user is told, the write
// stops there, and a captured file after it keeps the message from going out without
// its data.
TEST_F(ExtEntryRoadsTest, AFailedDeletionStopsTheWriteBeforeACapturedFile) {
  struct Case {
    const char *label;
    bool capturedAfter;
    HRESULT want;
  };
  // S_FALSE lets the client go on with the message, E_ABORT makes it give up. The failed deletion
  // alone is not worth an abort; it becomes one when a captured file, whose data is not yet
  // written, would be left behind.
  const Case cases[] = {
      {"a captured file after it", true, E_ABORT},
      {"nothing captured after it", false, S_FALSE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    stored_mail::Mailbox alice("alice");
    ComPtr<IMessage> message = ownMessage(alice, c.label);
    ASSERT_TRUE(message);
    ULONG number = 0;
    // Both attachments get a name but no data, once with the by-value method and once with method
    // 0.
    for (LONG method : {LONG(ATTACH_BY_VALUE), LONG(0)}) {
      ComPtr<IAttach> plain = namedAttachment(message.get(), "notes.txt", method, number);
      ASSERT_TRUE(plain);
      ASSERT_EQ(plain->SaveChanges(0), S_OK);
    }
    auto callback = composeCallback(alice, message.get());
    // Declared after the callback and the message, so it is destroyed before them and the
    // extension lets go while both still exist.
    ComposeExtension extension;
    ASSERT_TRUE(extension.install(callback.get()));
    if (c.capturedAfter) {
      // Created after the two plain attachments, so that a write which stops at the first of them
      // never gets to this one.
      ComPtr<IAttach> captured =
          namedAttachment(message.get(), "report.doc", ATTACH_BY_VALUE, number);
      ASSERT_TRUE(captured);
      std::string path = (dir_ / "report.doc").string();
      // With S_OK the extension takes over the reading of the file. The client adds no data
      // itself, and the attachment is saved empty until OnWriteComplete fills it.
      ASSERT_EQ(extension.files->OnReadPattFromSzFile(captured.get(),
                                                      const_cast<LPTSTR>(path.c_str()), 0),
                S_OK);
      ASSERT_EQ(captured->SaveChanges(0), S_OK);
    }
    boxes_.clear();
    {
      FaultScope scope({"IMessage", "DeleteAttach", MAPI_E_NO_ACCESS, 0, -1});
      EXPECT_EQ(extension.events->OnWriteComplete(callback.get(), 0), c.want);
    }
    EXPECT_TRUE(boxSaid("OnWriteComplete:DeleteAttach returned")) << "the user is told";
    EXPECT_EQ(boxSaid("has not been sent"), c.capturedAfter);
  }
}

// A client callback that throws while the message is being written.
class ThrowingCallback : public platform::hosts::mail_client::MailClientCallback {
public:
  using MailClientCallback::MailClientCallback;
  using MailClientCallback::GetObject;
  // Overrides the overload that hands out store and message. The using-declaration above keeps the
  // other GetObject overloads visible, which this one would hide. The exception leaves a COM
  // method, so the extension has to turn it into a result code before it returns to the client.
  STDMETHODIMP GetObject(LPMDB *, LPMAPIPROP *) override {
    throw std::runtime_error("the message went away");
  }
};

// An exception while the message is written stops the write: the client is told to
// abandon it, and the user sees the alert.
TEST_F(ExtEntryRoadsTest, AnExceptionWhileWritingAbortsTheSend) {
  // Only the versions are filled in; session, store and message are left out, since the write is
  // meant to fail when it asks for the message.
  platform::hosts::mail_client::CallbackSetup setup;
  setup.buildVersion = EECBGV_BUILDVERSION_MAJOR | 8217;
  setup.clientVersion = "11.0.0.8217";
  auto callback = platform::com::makeObject<ThrowingCallback, IExchExtCallback>(std::move(setup));
  LPEXCHEXT extension = ExchEntryPoint();
  ASSERT_NE(extension, nullptr);
  ASSERT_EQ(extension->Install(callback.get(), EECONTEXT_SENDNOTEMESSAGE, 0), S_OK);
  platform::com::ComPtr<IExchExtMessageEvents> events;
  ASSERT_EQ(extension->QueryInterface(IID_IExchExtMessageEvents, events.putVoid()), S_OK);
  boxes_.clear();
  EXPECT_EQ(events->OnWriteComplete(callback.get(), 0), E_ABORT);
  EXPECT_TRUE(boxSaid("This message may have lost its attachments"));
  events = nullptr;
  extension->Release();
}

// What the read window changed for display goes back when it closes, on clients of
// version 10 and later that commit it (offline store, or AlwaysCommit).
TEST_F(ExtEntryRoadsTest, DisplayNamesGoBackWhenTheReadWindowCloses) {
  struct Case {
    const char *label;
    const char *clientVersion;
    bool offlineStore;
    bool alwaysCommit;
    bool restored;
  };
  // A restore needs both a client of version 10 or later and one of the two reasons to commit. The
  // third case has the reason but the old version, the fourth the version but no reason.
  const Case cases[] = {
      {"offline store", "11.0.0.8217", true, false, true},
      {"AlwaysCommit", "11.0.0.8217", false, true, true},
      {"AlwaysCommit on a client before version 10", "9.0.0.2416", false, true, false},
      {"neither", "11.0.0.8217", false, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.label);
    setUserValue("AlwaysCommit", c.alwaysCommit ? 1 : 0);
    // Marks the offline-store question as not yet answered, so that each case asks it again and
    // does not take over the answer stored for the case before.
    setUserValue("got_ost_or_not", 0);
    useOfflineStore("bob", c.offlineStore);
    std::ostringstream report;
    ASSERT_EQ(sendReport(report), S_OK) << report.str();
    HostOptions options;
    options.clientVersion = c.clientVersion;
    std::string traced = (dir_ / (std::string(c.label) + ".log")).string();
    {
      MailClientHost host(options, report);
      host.addLinkedExtension(linkedExtension());
      ASSERT_EQ(host.logon("bob"), S_OK);
      ASSERT_EQ(host.openInbox(), S_OK);
      SetTraceMode("flushed", 5, traced.c_str());
      // Messages are counted from 1 and each round adds one to bob's Inbox, so round i reads
      // number i + 1. The same message is messages[i] further down.
      ASSERT_EQ(host.read(i + 1), S_OK);
      EXPECT_NE(report.str().find("\"report.doc (Compressed)\""), std::string::npos)
          << "shown under its former name while open\n"
          << report.str();
      ASSERT_EQ(host.closeMessage(), S_OK);
      SetTraceMode("none", 3, "");
    }
    // For the offline-store case the trace is the only proof of a restore: the stored display name
    // is expected to be report.ZIP there, just as in the case where nothing is restored.
    EXPECT_EQ(slurp(traced).find("found props modified so must be restored") != std::string::npos,
              c.restored);
    // The first character is enough to tell the versions apart: '1' for 11.0.0.8217, '9' for
    // 9.0.0.2416. On the older client the question is not asked and the value stays at the 0
    // written above.
    EXPECT_EQ(userValue("got_ost_or_not"), c.clientVersion[0] == '1' ? 1 : 0);
    if (c.clientVersion[0] == '1') {
      EXPECT_EQ(userValue("is_ost"), c.offlineStore ? 1 : 0) << "the offline-store test's answer";
    }

    stored_mail::Mailbox bob("bob");
    auto messages = bob.messages();
    ASSERT_EQ(messages.size(), i + 1);
    auto attachments = bob.attachments(messages[i].get());
    ASSERT_EQ(attachments.size(), 1u);
    const auto &stored = attachments[0];
    if (c.alwaysCommit) {
      // The read window committed its display names; only the restore undoes them.
      EXPECT_EQ(stored.displayName, c.restored ? "report.ZIP" : "report.doc (Compressed)");
      EXPECT_EQ(stored.longFileName, c.restored ? "report.ZIP" : "report.doc");
    } else {
      EXPECT_EQ(stored.displayName, "report.ZIP");
    }
    EXPECT_EQ(stored.realName, "report.doc") << "the marks stay";
    EXPECT_EQ(stored.compressed, 1);
  }
}

// A client whose read window gives no store: with UseAlternativeInterface the read road
// opens the message's store through the session, so that AlwaysCommit commits what the
// window shows (the former name) while it is open; without it nothing is committed.
TEST_F(ExtEntryRoadsTest, UseAlternativeInterfaceOpensTheStoreTheClientDoesNotGive) {
  struct Case {
    const char *label;
    bool storeGiven;
    int alternative;
    bool opened;    // the road opened the store itself
    bool committed; // the read window's display name is in the store while it is open
  };
  // The road opens the store itself only when the client gives none and the setting is on. A store
  // from the client is used as it is, so the third case commits without opening anything.
  const Case cases[] = {
      {"no store, setting off", false, 0, false, false},
      {"no store, setting on", false, 1, true, true},
      {"store given, setting on", true, 1, false, true},
  };
  setUserValue("AlwaysCommit", 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.label);
    setUserValue("UseAlternativeInterface", static_cast<DWORD>(c.alternative));
    std::ostringstream report;
    ASSERT_EQ(sendReport(report), S_OK) << report.str();
    HostOptions options;
    options.storeInReadWindow = c.storeGiven;
    std::string traced = (dir_ / ("alternative" + std::to_string(i) + ".log")).string();
    MailClientHost host(options, report);
    host.addLinkedExtension(linkedExtension());
    ASSERT_EQ(host.logon("bob"), S_OK);
    ASSERT_EQ(host.openInbox(), S_OK);
    SetTraceMode("flushed", 5, traced.c_str());
    ASSERT_EQ(host.read(i + 1), S_OK);
    EXPECT_NE(report.str().find("\"report.doc (Compressed)\""), std::string::npos) << report.str();
    {
      // A second session looks at the store while the window is still open. This has to come
      // before closeMessage, because closing can put the archive's name back and hide that the
      // display name was committed.
      stored_mail::Mailbox bob("bob");
      auto messages = bob.messages();
      ASSERT_EQ(messages.size(), i + 1);
      auto attachments = bob.attachments(messages[i].get());
      ASSERT_EQ(attachments.size(), 1u);
      EXPECT_EQ(attachments[0].displayName, c.committed ? "report.doc (Compressed)" : "report.ZIP");
    }
    ASSERT_EQ(host.closeMessage(), S_OK);
    SetTraceMode("none", 3, "");
    EXPECT_EQ(slurp(traced).find("OnRead opened that message store as none obtained from callback") !=
                  std::string::npos,
              c.opened);
  }
}

// The member of the archive sent: the captured file's own name, or with
// AllowMultiDotsInFilenames the name the attachment has in the message (when it may
// name a file). The copy made for it does not stay.
TEST_F(ExtEntryRoadsTest, TheArchiveMemberTakesTheAttachmentsNameWhenSoSet) {
  struct Case {
    const char *label;
    DWORD allowMultiDots;
    DWORD removeMultipleDots;
    std::string attachmentName;
    std::string member;
  };
  // Examples of the rule: in q3.report.final.doc the two inner dots become underscores and the one
  // before the extension stays; of ..\..\escape.doc only the last part is used; a name with line
  // breaks is given up for the file's own name, draft-7.doc.
  const Case cases[] = {
      {"the file's own name", 0, 1, "Quarterly report.doc", "draft-7.doc"},
      {"the attachment's name", 1, 1, "Quarterly report.doc", "Quarterly report.doc"},
      {"with its inner dots", 1, 0, "q3.report.final.doc", "q3.report.final.doc"},
      {"inner dots replaced", 1, 1, "q3.report.final.doc", "q3_report_final.doc"},
      {"the same name", 1, 1, "draft-7.doc", "draft-7.doc"},
      {"a name with folders", 1, 1, "..\\..\\escape.doc", "escape.doc"},
      {"a name that cannot name a file", 1, 1, "bad\r\nname.doc", "draft-7.doc"},
  };
  fs::path file = dir_ / "draft-7.doc";
  std::ofstream(file, std::ios::binary) << original_;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    setUserValue("AllowMultiDotsInFilenames", c.allowMultiDots);
    setUserValue("RemoveMultipleDots", c.removeMultipleDots);
    stored_mail::Mailbox alice("alice");
    ComPtr<IMessage> message = ownMessage(alice, c.label);
    ASSERT_TRUE(message);
    ULONG number = 0;
    ComPtr<IAttach> attachment =
        namedAttachment(message.get(), c.attachmentName, ATTACH_BY_VALUE, number);
    ASSERT_TRUE(attachment);
    auto callback = composeCallback(alice, message.get());
    {
      ComposeExtension extension;
      ASSERT_TRUE(extension.install(callback.get()));
      ASSERT_EQ(extension.files->OnReadPattFromSzFile(
                    attachment.get(), const_cast<LPTSTR>(file.string().c_str()), 0),
                S_OK)
          << "the extension keeps the file";
      // KEEP_OPEN_READWRITE leaves this attachment object usable after the save, as the test goes
      // on holding it during the write.
      ASSERT_EQ(attachment->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
      EXPECT_EQ(extension.events->OnWriteComplete(callback.get(), 0), S_FALSE);
    }
    // The extension wrote the attachment as the message holds it.
    attachment = nullptr;
    // The old object is dropped and the attachment opened again by its number, so that the test
    // reads what the extension saved and not the state of an object opened earlier.
    ASSERT_EQ(message->OpenAttach(number, nullptr, 0, attachment.put()), S_OK);
    ComPtr<IStream> data;
    ASSERT_EQ(attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0,
                                       reinterpret_cast<LPUNKNOWN *>(data.put())),
              S_OK);
    CompressionDecompression engine;
    bool single = false;
    SString member;
    ASSERT_TRUE(engine.GetNameFromStream(data.get(), single, member));
    EXPECT_TRUE(single);
    EXPECT_EQ(std::string(member.c_str()), c.member);
    // The real name always records the attachment's name in the message, also where the archive
    // member had to take another one.
    EXPECT_EQ(stored_mail::stringOf(attachment.get(), PR_ATT_REAL_NAME), c.attachmentName);
    data = nullptr;
    attachment = nullptr;
    message = nullptr;
    size_t copies = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      // Counts leftovers under either name, the one used for the member and the one the attachment
      // carried. draft-7.doc is left out because the user's file has that name and is meant to
      // stay.
      if (entry.is_regular_file() && name != "draft-7.doc" &&
          (name == c.member || name == c.attachmentName))
        ++copies;
    }
    EXPECT_EQ(copies, 0u) << "the copy under the attachment's name went";
    EXPECT_FALSE(fs::exists(dir_ / "escape.doc"));
    EXPECT_EQ(slurp(file), original_) << "the user's file is untouched";
    // Back to the state SetUp gives, so that the next case does not start from the decision taken
    // in this one.
    SetStartupDecision(StartupDecision::NotTaken);
  }
}

// The scanner decides the open: its argument is the whole path, whatever it holds; a
// refused template, an exit code other than 0 or a time-out blocks the file.
TEST_F(ExtEntryRoadsTest, TheScannerDecidesWhetherAFileIsOpened) {
  auto script = [&](const char *name, const std::string &body) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path.string();
  };
  // Writes its first argument, without a line end, to a file named after the script plus ".arg".
  // The test compares that with the path, which shows whether the argument arrived whole.
  std::string ok = script("scan-ok", "printf '%s' \"$1\" > \"$0.arg\"; exit 0");
  std::string refuse = script("scan-refuse", "exit 1");
  std::string slow = script("scan-slow", "sleep 20");
  // The spaces, quotes and semicolon would split the name or start a second command if it went
  // through a shell unquoted.
  fs::path file = dir_ / "my \"quoted\" file; rm -rf x.doc";
  std::ofstream(file) << "content";
  struct Case {
    std::string command;
    bool opened;
  };
  // An empty command means no scan, and the file opens. Templates with a further conversion (%d),
  // or with %s joined to other text, block the file although the script itself would accept it.
  const std::vector<Case> cases = {
      {"", true},
      {ok + " %s", true},
      {ok + " %d %s", false},
      {ok + " --file=%s", false},
      {refuse + " %s", false},
      {slow + " %s", false},
  };
  platform::win::UniqueKey settings;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                            "Software\\Qarv Systems\\Plim Compression\\plimclientext\\Settings", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, settings.put(), nullptr),
            0);
  // The time-out has to be well below the 20 seconds that the slow script sleeps, or that case
  // would wait for the script to end.
  setUserValue("VirusScanTimeout", 1);
  LPEXCHEXT extension = ExchEntryPoint();
  ASSERT_NE(extension, nullptr);
  platform::com::ComPtr<IExchExtAttachedFileEvents> events;
  ASSERT_EQ(extension->QueryInterface(IID_IExchExtAttachedFileEvents, events.putVoid()), S_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    // Written here because setUserValue stores only numbers. The size includes the terminating
    // zero, as a REG_SZ value should.
    ASSERT_EQ(RegSetValueExA(settings.get(), "VirusScan", 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(c.command.c_str()),
                             static_cast<DWORD>(c.command.size() + 1)),
              0);
    // Removes the argument file of an earlier case, so that the text read below comes from this
    // run.
    fs::remove(ok + ".arg");
    boxes_.clear();
    HRESULT hr = events->OnOpenSzFile(const_cast<LPTSTR>(file.c_str()), 0);
    // The codes run against intuition: S_FALSE leaves the open to the client, so the file opens,
    // while S_OK says that the extension has dealt with it, so the client does not open it.
    EXPECT_EQ(hr, c.opened ? S_FALSE : S_OK);
    EXPECT_EQ(boxSaid("Virus check failed"), !c.opened);
    if (c.opened && !c.command.empty()) {
      std::ifstream in(ok + ".arg");
      std::string argument((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(argument, file.string()) << "the path is one argument, as it is";
    }
  }
  EXPECT_TRUE(fs::exists(file)) << "nothing in the name ran";
  events = nullptr;
  extension->Release();
}

} // namespace
