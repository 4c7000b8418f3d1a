// clientext/tests/ExtEntryRoads_test.cpp - the send and open roads with failures injected
//
// The extension's objects run in this process, inside the mail-client host, so that
// the store's fault rules reach the calls the roads make: whatever fails while a
// captured file is written, the message goes out with the file's data or not at all.

#include "clientext/ExtEntry.h"

#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtServices.h"
#include "clientext/tests/stored_mail.h"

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
#include <sstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using platform::hosts::mail_client::LoadedExtension;
using platform::hosts::mail_client::MailClientHost;
using platform::mapi::FaultRule;
using platform::mapi::FaultScope;

class ExtEntryRoadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    SetStartupDecision(StartupDecision::NotTaken);
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
    MAPIInitialize(nullptr);
    stored_mail::buildServerWithUsers({"alice", "bob"});
    dir_ = machine_->root();
    original_ = std::string(40 * 1024, ' ');
    for (size_t i = 0; i < original_.size(); ++i)
      original_[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    std::ofstream(dir_ / "report.doc", std::ios::binary) << original_;
  }
  void TearDown() override {
    MAPIUninitialize();
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    SetStartupDecision(StartupDecision::NotTaken);
    machine_.reset();
  }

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

  // alice sends report.doc to bob with the extension linked in; the send's result.
  HRESULT sendReport(std::ostringstream &report) {
    MailClientHost host({}, report);
    LoadedExtension linked;
    linked.entry.valueName = "Plim Compression";
    linked.create = &ExchEntryPoint;
    host.addLinkedExtension(linked);
    EXPECT_EQ(host.logon("bob"), S_OK);
    EXPECT_EQ(host.logon("alice"), S_OK);
    EXPECT_EQ(host.compose("Report"), S_OK);
    EXPECT_EQ(host.addRecipient("bob"), S_OK);
    EXPECT_EQ(host.insertFile((dir_ / "report.doc").string()), S_OK);
    return host.send();
  }

  bool boxSaid(const std::string &text) const {
    for (const auto &box : boxes_.boxes())
      if (box.text.find(text) != std::string::npos)
        return true;
    return false;
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  platform::win::MessageBoxRecorder boxes_;
  fs::path dir_;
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
    ASSERT_FALSE(messages.empty());
    auto attachments = bob.attachments(messages.back().get());
    ASSERT_EQ(attachments.size(), 1u);
    const auto &got = attachments[0];
    if (got.compressed == 1) {
      EXPECT_EQ(got.longFileName, "report.ZIP");
      EXPECT_LT(got.data.size(), original_.size());
    } else {
      EXPECT_EQ(got.longFileName, "report.doc") << "the plain data keeps its own name";
      EXPECT_TRUE(got.data == original_) << "the file's own data";
    }
    EXPECT_FALSE(got.data.empty());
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
  setUserValue("MaxSizeUncompressed", 0);
  setUserValue("MaxSizeCompressed", 1);
  boxes_.clear();
  std::ostringstream report;
  EXPECT_EQ(sendReport(report), E_ABORT) << report.str();
  EXPECT_TRUE(boxSaid("allowed compressed size of 1K")) << "the compressed size counts after";
  // Data that does not compress stays above 1000 KB after compression.
  std::string dense(1100 * 1024, '\0');
  unsigned word = 12345;
  for (char &c : dense)
    c = static_cast<char>((word = word * 1103515245u + 12345u) >> 23);
  std::ofstream(dir_ / "report.doc", std::ios::binary) << dense;
  setUserValue("MaxSizeCompressed", 1000);
  boxes_.clear();
  std::ostringstream denseReport;
  EXPECT_EQ(sendReport(denseReport), E_ABORT) << denseReport.str();
  EXPECT_TRUE(boxSaid("allowed compressed size of 1M")) << denseReport.str();
  stored_mail::Mailbox bob("bob");
  EXPECT_TRUE(bob.messages().empty()) << "nothing was sent";
}

// A captured file whose copy is gone by the time of the send: the message is not sent
// with an empty attachment; the user is told.
TEST_F(ExtEntryRoadsTest, ACaptureWhoseCopyIsGoneRefusesTheSend) {
  std::ostringstream report;
  HRESULT sent;
  {
    MailClientHost host({}, report);
    LoadedExtension linked;
    linked.entry.valueName = "Plim Compression";
    linked.create = &ExchEntryPoint;
    host.addLinkedExtension(linked);
    ASSERT_EQ(host.logon("bob"), S_OK);
    ASSERT_EQ(host.logon("alice"), S_OK);
    ASSERT_EQ(host.compose("Report"), S_OK);
    ASSERT_EQ(host.addRecipient("bob"), S_OK);
    ASSERT_EQ(host.insertFile((dir_ / "report.doc").string()), S_OK);
    ASSERT_NE(report.str().find("data left to Plim Compression"), std::string::npos)
        << report.str();
    size_t removed = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir_))
      if (entry.path().filename() == "report.doc" &&
          entry.path().parent_path().filename().string().rfind("Qvx", 0) == 0)
        removed += fs::remove(entry.path()) ? 1 : 0;
    ASSERT_EQ(removed, 1u) << "the extension's copy";
    boxes_.clear();
    sent = host.send();
  }
  EXPECT_EQ(sent, E_ABORT) << report.str();
  EXPECT_TRUE(boxSaid("has not been sent")) << report.str();
  stored_mail::Mailbox bob("bob");
  EXPECT_TRUE(bob.messages().empty()) << "nothing went out";
  EXPECT_TRUE(fs::exists(dir_ / "report.doc")) << "the user's file stays";
}

// A client callback that throws while the message is being written.
class ThrowingCallback : public platform::hosts::mail_client::MailClientCallback {
public:
  using MailClientCallback::MailClientCallback;
  using MailClientCallback::GetObject;
  STDMETHODIMP GetObject(LPMDB *, LPMAPIPROP *) override {
    throw std::runtime_error("the message went away");
  }
};

// An exception while the message is written stops the write: the client is told to
// abandon it, and the user sees the alert.
TEST_F(ExtEntryRoadsTest, AnExceptionWhileWritingAbortsTheSend) {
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

// The scanner decides the open: its argument is the whole path, whatever it holds; a
// refused template, an exit code other than 0 or a time-out blocks the file.
TEST_F(ExtEntryRoadsTest, TheScannerDecidesWhetherAFileIsOpened) {
  auto script = [&](const char *name, const std::string &body) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path.string();
  };
  std::string ok = script("scan-ok", "printf '%s' \"$1\" > \"$0.arg\"; exit 0");
  std::string refuse = script("scan-refuse", "exit 1");
  std::string slow = script("scan-slow", "sleep 20");
  fs::path file = dir_ / "my \"quoted\" file; rm -rf x.doc";
  std::ofstream(file) << "content";
  struct Case {
    std::string command;
    bool opened;
  };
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
  setUserValue("VirusScanTimeout", 1);
  LPEXCHEXT extension = ExchEntryPoint();
  ASSERT_NE(extension, nullptr);
  platform::com::ComPtr<IExchExtAttachedFileEvents> events;
  ASSERT_EQ(extension->QueryInterface(IID_IExchExtAttachedFileEvents, events.putVoid()), S_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(RegSetValueExA(settings.get(), "VirusScan", 0, REG_SZ,
                             reinterpret_cast<const BYTE *>(c.command.c_str()),
                             static_cast<DWORD>(c.command.size() + 1)),
              0);
    fs::remove(ok + ".arg");
    boxes_.clear();
    HRESULT hr = events->OnOpenSzFile(const_cast<LPTSTR>(file.c_str()), 0);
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
