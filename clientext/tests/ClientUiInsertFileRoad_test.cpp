// clientext/tests/ClientUiInsertFileRoad_test.cpp - a person's road through the client's windows
//
// The extension runs inside the mail-client host's windows: alice opens a new message,
// the Insert File dialog shows, the watcher puts the compression choice under its
// right edge, she picks ZIP (her default is not to compress), inserts a file and
// sends; bob's main window lists the message, he opens it and saves the attachment,
// which holds the original bytes although the store holds it compressed.

#include "clientext/ModifyAttach.h"

#include "clientext/CompModeDlg.h"
#include "clientext/tests/client_ui_test.h"
#include "clientext/tests/stored_mail.h"

#include "platform/hosts/mail_client/mail_client_windows.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace platform::hosts::mail_client;

class InsertFileRoadTest : public ClientUiTest {
protected:
  void SetUp() override {
    ClientUiTest::SetUp();
    MAPIInitialize(nullptr);
    stored_mail::buildServerWithUsers({"alice", "bob"});
    files_ = fs::path(machine_->root()) / "files";
    fs::create_directories(files_);
    original_.assign(48 * 1024, '\0');
    for (size_t i = 0; i < original_.size(); ++i)
      original_[i] = "quarterly figures, region north\n"[i % 32];
    std::ofstream(files_ / "figures.txt", std::ios::binary) << original_;
  }
  void TearDown() override {
    windows_.clear();
    host_.reset();
    MAPIUninitialize();
    ClientUiTest::TearDown();
  }

  MailClientWindows &windowsOf(const char *profile) {
    windows_.push_back(std::make_unique<MailClientWindows>(*host_, profile, files_.string()));
    EXPECT_EQ(windows_.back()->open(), S_OK) << report_.str();
    return *windows_.back();
  }

  std::ostringstream report_;
  std::unique_ptr<MailClientHost> host_ = std::make_unique<MailClientHost>(HostOptions{}, report_);
  std::vector<std::unique_ptr<MailClientWindows>> windows_;
  fs::path files_;
  std::string original_;
};

TEST_F(InsertFileRoadTest, TheChoiceUnderTheInsertFileDialogCompressesTheFileAndBobSavesItIntact) {
  setUser("CompressionMode", 203);
  setUser("AllowUseExe", 1);
  setUser("InsertFilePollTime", 60000); // the test ticks the watch itself
  LoadedExtension linked;
  linked.entry.valueName = "Plim Compression";
  linked.create = &ExchEntryPoint;
  host_->addLinkedExtension(linked);
  MailClientWindows &bob = windowsOf("bob");
  MailClientWindows &alice = windowsOf("alice");
  ASSERT_NE(ModifyAttach::SnoopWindow(), nullptr) << report_.str();

  ASSERT_TRUE(driver().click(alice.mainWindow(), kMailNewMessage));
  HWND compose = alice.composeWindow();
  ASSERT_NE(compose, nullptr);
  driver().type(GetDlgItem(compose, kComposeTo), "bob");
  driver().type(GetDlgItem(compose, kComposeSubject), "Figures");
  driver().type(GetDlgItem(compose, kComposeBody), "The north region.");

  struct Seen {
    HWND options = nullptr;
    RECT dialog{}, choice{};
    bool topmost = false, zipChecked = true;
  } seen;
  driver().whenDialogShows([&](HWND dialog) {
    ASSERT_TRUE(driver().fireTimer(ModifyAttach::SnoopWindow(), kSnoopTimer));
    seen.options = FindWindowA(nullptr, "Compression Options");
    ASSERT_NE(seen.options, nullptr);
    GetWindowRect(dialog, &seen.dialog);
    GetWindowRect(seen.options, &seen.choice);
    seen.topmost = GetWindowLongPtrA(seen.options, GWL_EXSTYLE) & WS_EX_TOPMOST;
    seen.zipChecked = driver().isChecked(GetDlgItem(seen.options, 201));
    ASSERT_TRUE(driver().click(seen.options, 201));
    driver().select(GetDlgItem(dialog, kFileList), 0);
    driver().click(dialog, IDOK);
  });
  ASSERT_TRUE(driver().click(compose, kComposeInsertFile));
  ASSERT_NE(seen.options, nullptr);
  EXPECT_TRUE(seen.topmost);
  EXPECT_FALSE(seen.zipChecked) << "the stored mode (none) was shown first";
  int width = seen.choice.right - seen.choice.left;
  int height = seen.choice.bottom - seen.choice.top;
  EXPECT_EQ(seen.choice.left, seen.dialog.right - width / 4);
  EXPECT_EQ(seen.choice.top, (seen.dialog.top + seen.dialog.bottom) / 2 - height / 2);
  ASSERT_EQ(SendDlgItemMessageA(compose, kComposeAttachments, LB_GETCOUNT, 0, 0), 1);
  // The Insert File dialog is gone: the next tick of the choice window ends it.
  ASSERT_TRUE(driver().fireTimer(seen.options, kCompModeTimer));
  EXPECT_FALSE(IsWindow(seen.options));
  EXPECT_EQ(ModifyAttach::HookedDialog(), nullptr);

  ASSERT_TRUE(driver().click(compose, kComposeSend));
  ASSERT_EQ(alice.composeWindow(), nullptr)
      << driver().text(GetDlgItem(compose, kMailStatus)) << report_.str();

  // In bob's store the file is compressed, as alice chose.
  {
    stored_mail::Mailbox mailbox("bob");
    auto messages = mailbox.messages();
    ASSERT_EQ(messages.size(), 1u);
    auto stored = mailbox.attachments(messages[0].get());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].compressed, 1) << stored[0].longFileName;
    EXPECT_NE(stored[0].data, original_);
  }

  ASSERT_TRUE(driver().click(bob.mainWindow(), kMailRefresh));
  driver().select(GetDlgItem(bob.mainWindow(), kMailMessages), 0);
  ASSERT_TRUE(driver().click(bob.mainWindow(), kMailOpen));
  HWND read = bob.readWindow();
  ASSERT_NE(read, nullptr) << report_.str();
  ASSERT_EQ(SendDlgItemMessageA(read, kReadAttachments, LB_GETCOUNT, 0, 0), 1);
  driver().whenDialogShows([&](HWND dialog) {
    driver().retype(GetDlgItem(dialog, kFileName), "saved-figures.txt");
    driver().click(dialog, IDOK);
  });
  ASSERT_TRUE(driver().click(read, kReadSaveAttachment));
  std::ifstream saved(files_ / "saved-figures.txt", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), original_.size()) << report_.str();
  EXPECT_TRUE(bytes == original_);
}

} // namespace
