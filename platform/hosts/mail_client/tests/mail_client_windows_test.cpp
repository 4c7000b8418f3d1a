// platform/hosts/mail_client/tests/mail_client_windows_test.cpp - the client's windows, driven
//
// A person's road through the real widgets: alice writes to bob with a file from the
// Insert File dialog, bob's main window lists the message, he opens it and saves the
// attachment; the file dialogs' look as the extension's watcher needs it.

#include "platform/hosts/mail_client/mail_client_windows.h"

#include "platform/mapi/store_builder.h"
#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/ui/ui_dialog.h"
#include "platform/win/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace platform::hosts::mail_client;

// Drives the mail client's windows through simulated input and checks what the controls, the
// host's report and the files on disk show. The fixture prepares a temporary machine, a store with
// two users and a folder with one known file; each test then opens its windows on the one host the
// fixture holds. A handler for a modal dialog must be given to the driver before the click that
// opens the dialog, and what it captured is checked once that click has returned.
std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class MailClientWindowsTest : public platform::ui::testing::UiTest {
protected:
  // The machine comes before the store, and the host only after both. A fatal assertion here skips
  // the test body, but TearDown still runs, which works because resetting an empty pointer does
  // nothing.
  void SetUp() override {
    UiTest::SetUp();
    machine_ = std::make_unique<platform::win::testing::TempMachine>();
    auto builder = platform::mapi::StoreBuilder::open();
    ASSERT_TRUE(builder.ok()) << builder.detail();
    ASSERT_EQ(builder->addServer("SRV1"), S_OK);
    // The profile takes the same name as the user, so openWindows("bob") opens bob's own mailbox.
    for (const char *alias : {"alice", "bob"}) {
      platform::mapi::UserLayout user;
      user.alias = alias;
      user.displayName = std::string(alias) + " user";
      ASSERT_EQ(builder->addUser(user), S_OK);
      ASSERT_EQ(builder->addProfile(alias, alias), S_OK);
    }
    dir_ = fs::path(machine_->root()) / "files";
    fs::create_directories(dir_);
    original_.assign(30 * 1024, '\0');
    // The bytes run 0, 31, 62 ... 248, 28 and repeat only after 251 positions. As 251 shares no
    // factor with 1024, each of the 30 blocks of 1 KB starts at a different value, so a lost,
    // doubled or swapped block shows in the comparison. The zero bytes would expose handling that
    // stops at a NUL.
    for (size_t i = 0; i < original_.size(); ++i)
      original_[i] = static_cast<char>(i * 31 % 251);
    // The stream is a temporary, so the file is flushed and closed before anything reads it.
    std::ofstream(dir_ / "report.doc", std::ios::binary) << original_;
    host_ = std::make_unique<MailClientHost>(HostOptions{}, report_);
  }
  void TearDown() override {
    // Reverse of the set-up order: the windows were built on a reference to the host, so they must
    // go before it, and the machine goes last.
    windows_.clear();
    host_.reset();
    machine_.reset();
    UiTest::TearDown();
  }

  MailClientWindows &openWindows(const char *profile) {
    // Held by pointer so that a returned reference stays valid when a second window set makes the
    // vector grow. The folder passed here is the one the Insert File dialog is expected to show.
    windows_.push_back(std::make_unique<MailClientWindows>(*host_, profile, dir_.string()));
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(windows_.back()->open(), S_OK) << report_.str();
    return *windows_.back();
  }

  // Opens a compose window and fills it as a person types.
  HWND composeTo(MailClientWindows &windows, const char *to, const char *subject) {
    EXPECT_TRUE(driver().click(windows.mainWindow(), kMailNewMessage));
    HWND compose = windows.composeWindow();
    EXPECT_NE(compose, nullptr);
    driver().type(GetDlgItem(compose, kComposeTo), to);
    driver().type(GetDlgItem(compose, kComposeSubject), subject);
    driver().type(GetDlgItem(compose, kComposeBody), "See the file.");
    return compose;
  }

  std::unique_ptr<platform::win::testing::TempMachine> machine_;
  // Declared before the host, which is given this stream and so must not outlive it.
  std::ostringstream report_;
  std::unique_ptr<MailClientHost> host_;
  std::vector<std::unique_ptr<MailClientWindows>> windows_;
  fs::path dir_;
  std::string original_;
};

// Covers the whole way of an attachment, from the sender's disk through the store to the
// recipient's disk, and compares the bytes at the end.
TEST_F(MailClientWindowsTest, AFileInsertedThroughTheDialogReachesTheRecipientIntact) {
  MailClientWindows &bob = openWindows("bob");
  MailClientWindows &alice = openWindows("alice");
  EXPECT_EQ(driver().text(alice.mainWindow()), "alice - Inbox - Plim Mail");
  EXPECT_EQ(SendDlgItemMessageA(bob.mainWindow(), kMailMessages, LB_GETCOUNT, 0, 0), 0);

  HWND compose = composeTo(alice, "bob", "Quarterly report");
  // Copied out while the dialog is up, because its controls are gone when the checks run. The
  // defaults fail those checks (an empty title, width 0, no files), so a dialog that never
  // appeared cannot pass.
  struct Seen {
    std::string title, className, folderShown;
    RECT rect{};
    LONG_PTR style = 0;
    LRESULT files = 0;
  } seen;
  driver().whenDialogShows([&](HWND dialog) {
    seen.title = driver().text(dialog);
    char name[64] = {};
    GetClassNameA(dialog, name, sizeof name);
    seen.className = name;
    GetWindowRect(dialog, &seen.rect);
    seen.style = GetWindowLongPtrA(dialog, GWL_STYLE);
    seen.folderShown = driver().text(GetDlgItem(dialog, kFileFolder));
    seen.files = SendDlgItemMessageA(dialog, kFileList, LB_GETCOUNT, 0, 0);
    // Choosing the file in the list names it; Insert takes it.
    driver().select(GetDlgItem(dialog, kFileList), 0);
    driver().click(dialog, IDOK);
  });
  ASSERT_TRUE(driver().click(compose, kComposeInsertFile));
  EXPECT_EQ(seen.title, "Insert File");
  // This is the class name Windows gives its standard dialog boxes.
  EXPECT_EQ(seen.className, "#32770");
  EXPECT_GT(seen.rect.right - seen.rect.left, 400);
  EXPECT_TRUE(seen.style & WS_SYSMENU);
  EXPECT_EQ(seen.folderShown, dir_.string());
  EXPECT_EQ(seen.files, 1) << "report.doc is the folder's one file";
  ASSERT_EQ(SendDlgItemMessageA(compose, kComposeAttachments, LB_GETCOUNT, 0, 0), 1);

  ASSERT_TRUE(driver().click(compose, kComposeSend));
  // The text after << is evaluated only when the check fails, so the status is read only if the
  // compose window is still there.
  EXPECT_EQ(alice.composeWindow(), nullptr) << driver().text(GetDlgItem(compose, kMailStatus));
  EXPECT_FALSE(IsWindow(compose));

  ASSERT_TRUE(driver().click(bob.mainWindow(), kMailRefresh));
  HWND messages = GetDlgItem(bob.mainWindow(), kMailMessages);
  ASSERT_EQ(SendMessageA(messages, LB_GETCOUNT, 0, 0), 1);
  char line[256] = {};
  SendMessageA(messages, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(line));
  // Searched for in parts, so the rest of the line's layout may change without breaking the test.
  EXPECT_NE(std::string(line).find("Quarterly report"), std::string::npos) << line;
  EXPECT_NE(std::string(line).find("(attachments)"), std::string::npos) << line;
  driver().select(messages, 0);
  ASSERT_TRUE(driver().click(bob.mainWindow(), kMailOpen));
  HWND read = bob.readWindow();
  ASSERT_NE(read, nullptr) << driver().text(GetDlgItem(bob.mainWindow(), kMailStatus));
  EXPECT_EQ(driver().text(read), "Quarterly report - Message");
  EXPECT_EQ(driver().text(GetDlgItem(read, kReadSubject)), "Quarterly report");
  ASSERT_EQ(SendDlgItemMessageA(read, kReadAttachments, LB_GETCOUNT, 0, 0), 1);

  std::string proposed;
  // The proposed name is read before it is replaced; afterwards it could no longer be checked.
  driver().whenDialogShows([&](HWND dialog) {
    proposed = driver().text(GetDlgItem(dialog, kFileName));
    driver().retype(GetDlgItem(dialog, kFileName), "saved.doc");
    driver().click(dialog, IDOK);
  });
  ASSERT_TRUE(driver().click(read, kReadSaveAttachment));
  EXPECT_EQ(proposed, "report.doc");
  // A bare file name lands in the client's folder. The new name keeps this from comparing
  // report.doc with itself.
  EXPECT_EQ(slurp(dir_ / "saved.doc"), original_) << report_.str();
  EXPECT_EQ(driver().text(GetDlgItem(read, kMailStatus)),
            "saved as " + (dir_ / "saved.doc").string());
}

// The compose window stays open through all the steps, so the last one can reuse it with a
// different recipient.
TEST_F(MailClientWindowsTest, CancelledOrEmptyChoicesChangeNothing) {
  MailClientWindows &alice = openWindows("alice");
  HWND compose = composeTo(alice, "bob", "Nothing attached");
  // An empty file name keeps the dialog open; Cancel then ends it with nothing inserted.
  bool stayed = false;
  driver().whenDialogShows([&](HWND dialog) {
    driver().click(dialog, IDOK);
    // Sampled between the two clicks: had OK closed the dialog, the handle would no longer name a
    // visible window and this would be false.
    stayed = IsWindowVisible(dialog);
    driver().click(dialog, IDCANCEL);
  });
  ASSERT_TRUE(driver().click(compose, kComposeInsertFile));
  EXPECT_TRUE(stayed);
  EXPECT_EQ(SendDlgItemMessageA(compose, kComposeAttachments, LB_GETCOUNT, 0, 0), 0);
  // Cancelling is not a problem to report, so the host's report must not mention it.
  EXPECT_EQ(report_.str().find("insert"), std::string::npos) << report_.str();

  // Open with nothing chosen says so and opens nothing.
  ASSERT_TRUE(driver().click(alice.mainWindow(), kMailOpen));
  EXPECT_EQ(alice.readWindow(), nullptr);
  EXPECT_EQ(driver().text(GetDlgItem(alice.mainWindow(), kMailStatus)), "choose a message first");

  // Options with no extension that offers a page: no sheet, and the status says so.
  ASSERT_TRUE(driver().click(alice.mainWindow(), kMailOptions));
  EXPECT_EQ(driver().text(GetDlgItem(alice.mainWindow(), kMailStatus)), "no options to show");

  // A recipient the directory does not know: the compose window stays with the reason.
  driver().retype(GetDlgItem(compose, kComposeTo), "nobody-known");
  ASSERT_TRUE(driver().click(compose, kComposeSend));
  EXPECT_EQ(alice.composeWindow(), compose);
  // rfind with position 0 matches only at the start, so this demands the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(driver().text(GetDlgItem(compose, kMailStatus)).rfind("not sent ", 0), 0u);
}

TEST_F(MailClientWindowsTest, TheCloseButtonEndsTheMainWindowAndNotTheSession) {
  MailClientWindows &alice = openWindows("alice");
  EXPECT_TRUE(IsWindowVisible(alice.mainWindow()));
  EXPECT_FALSE(alice.closed());
  // Found by its exact title, as another program would find it, so the same search can show
  // afterwards that the window is gone.
  ASSERT_TRUE(driver().pressCloseButton(FindWindowA(nullptr, "alice - Inbox - Plim Mail")));
  EXPECT_TRUE(alice.closed());
  EXPECT_EQ(FindWindowA(nullptr, "alice - Inbox - Plim Mail"), nullptr);
  EXPECT_EQ(host_->use("alice"), S_OK);
}

} // namespace
