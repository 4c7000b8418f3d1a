// clientext/tests/ClientUiModifyAttach_test.cpp - the Insert File watcher on real windows
//
// Which windows the watcher takes for the client's Insert File dialog (class, exact
// title, thread, size, system menu, the Word parent's title, the configured titles),
// what hooking one does for new and older clients, and the snoop window's life with
// the extension objects that open it.

#include "clientext/ModifyAttach.h"

#include "clientext/CompModeDlg.h"
#include "clientext/tests/client_ui_test.h"

#include <atomic>
#include <string>
#include <thread>

namespace {

using ModifyAttachTest = ClientUiTest;

// A second registration of the same name fails, and the result is ignored on purpose: the class
// from the first call still serves, so each test may ask again.
void registerPlainClass(const char *name) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = name;
  RegisterClassA(&wc); // kept for the process by the first test that asks
}

// Makes a visible popup whose outer size is the given width by 280. For a WS_POPUP window the
// parent argument sets the owner, so destroying the owner destroys this window too. The caller
// checks the handle and destroys the window.
HWND topLevel(const char *className, const char *title, DWORD style, int width,
              HWND owner = nullptr) {
  HWND made = CreateWindowExA(0, className, title, WS_POPUP | WS_CAPTION | style, 60, 80, width,
                              280, owner, nullptr, nullptr, nullptr);
  ShowWindow(made, SW_SHOW);
  // Sized again once shown: the frame a hidden window will get is not known yet.
  MoveWindow(made, 60, 80, width, 280, TRUE);
  return made;
}

// Searches top-level windows by exact title and any class, and gives nullptr when there is none,
// so it also serves to prove that no choice window came up.
HWND compressionOptionsWindow() { return FindWindowA(nullptr, "Compression Options"); }

// Most rows differ from the English dialog row in one condition, so a failing row names the
// condition that broke. Each row runs a full cycle: load the handler, make the candidate, fire one
// tick, compare, then take everything down before the next row.
TEST_F(ModifyAttachTest, TheWindowMatchTable) {
  // "#32770" is missing here because it is the system's own dialog class; the other class names in
  // the table must be registered before a window can be made of them.
  for (const char *name : {"bosa_sdm_Mso96", "bosa_sdm_Microsoft Word 10.0",
                           "bosa_sdm_Microsoft Office Word 11.0", "PlainClientWindow"})
    registerPlainClass(name);
  struct Case {
    const char *what;
    const char *className;
    const char *title;
    bool otherThread;
    // Outer width in pixels. The rows with 400 and 401 pin the limit: 400 is refused and 401 is
    // accepted.
    int width;
    DWORD style;
    const char *wordParent; // nullptr: no parent
    // Written to InsertFileString for every row, also when it is empty, so that "Attach Item" from
    // the configured row does not carry over into the unconfigured row after it.
    const char *insertFileString;
    // Expected both for the hooked handle and for the choice window, which go together for the
    // newer client made here.
    bool hooked;
  } cases[] = {
      {"English dialog", "#32770", "Insert File", false, 520, WS_SYSMENU, nullptr, "", true},
      {"French dialog", "#32770", "Ins\xC3\xA9rer un fichier", false, 520, WS_SYSMENU, nullptr, "",
       true},
      {"German Office dialog", "bosa_sdm_Mso96", "Datei einf\xC3\xBCgen", false, 520, WS_SYSMENU,
       nullptr, "", true},
      {"title differs in case", "#32770", "Insert file", false, 520, WS_SYSMENU, nullptr, "",
       false},
      {"another thread's dialog", "#32770", "Insert File", true, 520, WS_SYSMENU, nullptr, "",
       false},
      {"400 pixels wide", "#32770", "Insert File", false, 400, WS_SYSMENU, nullptr, "", false},
      {"401 pixels wide", "#32770", "Insert File", false, 401, WS_SYSMENU, nullptr, "", true},
      {"no system menu", "#32770", "Insert File", false, 520, 0, nullptr, "", false},
      {"other class", "PlainClientWindow", "Insert File", false, 520, WS_SYSMENU, nullptr, "",
       false},
      {"Word compose window, any thread", "bosa_sdm_Microsoft Word 10.0", "Insert File", true, 520,
       WS_SYSMENU, "Quarterly figures - MESSAGE - MICROSOFT WORD", "", true},
      {"Word 11 German compose window", "bosa_sdm_Microsoft Office Word 11.0", "Insert File", false,
       520, WS_SYSMENU, "Bericht - Nachricht", "", true},
      {"Word, not a compose window", "bosa_sdm_Microsoft Word 10.0", "Insert File", false, 520,
       WS_SYSMENU, "Document1 - Microsoft Word", "", false},
      {"configured title", "#32770", "Attach Item", false, 520, WS_SYSMENU, nullptr, "Attach Item",
       true},
      {"unconfigured title", "#32770", "Attach Item", false, 520, WS_SYSMENU, nullptr, "", false},
  };
  // One client window serves all rows. Neither its class nor its title is one the watcher looks
  // for, so a tick cannot take it for the candidate.
  HWND client = topLevel("PlainClientWindow", "Inbox - Client", WS_SYSMENU, 600);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    setUser("CompressionMode", 201);
    ASSERT_TRUE(ProfileWriteString(kUserSettingsSection, "InsertFileString", c.insertFileString));
    // Declared inside the loop so that the object ends with its row and gives up its hold on the
    // watch; the check after the loop relies on this.
    ExtensionHolder extension;
    makeExtension(extension, true);
    ModifyAttach::LoadAttachmentHandler(*extension.object, client);
    HWND snoop = ModifyAttach::SnoopWindow();
    ASSERT_NE(snoop, nullptr);
    HWND parent =
        c.wordParent ? topLevel("PlainClientWindow", c.wordParent, WS_SYSMENU, 600) : nullptr;
    HWND candidate = nullptr;
    // Shared by both branches below, so the candidate is the same except for the thread that asks
    // for it.
    auto make = [&] { candidate = topLevel(c.className, c.title, c.style, c.width, parent); };
    if (c.otherThread) {
      // The worker's window calls run on this (GUI) thread: keep it answering.
      std::atomic<bool> made{false};
      std::thread worker([&] {
        make();
        made = true;
      });
      // Waits before joining: a join at once would block the thread that has to carry out the
      // worker's window calls, and neither thread could go on.
      driver().waitFor([&] { return made.load(); }, 5000);
      worker.join();
    } else {
      make();
    }
    ASSERT_NE(candidate, nullptr);
    // The candidate is looked for on a tick, not when it is created, so the timer is fired by hand
    // once the window has its final size.
    ASSERT_TRUE(driver().fireTimer(snoop, kSnoopTimer));
    // Comparing two truth values covers both kinds of row: a hooked row needs exactly this window,
    // and any other row must not have it.
    EXPECT_EQ(ModifyAttach::HookedDialog() == candidate, c.hooked);
    EXPECT_EQ(compressionOptionsWindow() != nullptr, c.hooked);
    if (HWND options = compressionOptionsWindow())
      DestroyWindow(options); // clears the hooked handle
    // The candidate is still open at this point, so in a hooked row it is the end of the choice
    // window that cleared the handle.
    EXPECT_EQ(ModifyAttach::HookedDialog(), nullptr);
    // Goes before its owner, because destroying the owner first would take this window along and
    // leave a dead handle here. It must also be gone before the next row's tick looks for a
    // dialog.
    DestroyWindow(candidate);
    if (parent)
      DestroyWindow(parent);
  }
  // The last object to close the watch ends the snoop window.
  EXPECT_EQ(ModifyAttach::SnoopWindow(), nullptr);
}

TEST_F(ModifyAttachTest, HookingResetsTheTemporaryModeAndShowsTheChoiceWindowOnce) {
  // The stored mode and the temporary mode start out different, so the reset at hooking can be
  // seen: 203 has to become 201.
  setUser("CompressionMode", 201);
  setUser("TempCompressionMode", 203);
  setUser("InsertFilePollTime", 60000); // only the test's ticks
  setUser("AllowUseExe", 0);
  ExtensionHolder extension;
  makeExtension(extension, true);
  HWND client = topLevel("#32770", "Inbox - Client", WS_SYSMENU, 600);
  ModifyAttach::LoadAttachmentHandler(*extension.object, client);
  HWND snoop = ModifyAttach::SnoopWindow();
  ASSERT_NE(snoop, nullptr);
  // The snoop window: the class's, no title, never shown.
  char name[64] = {};
  GetClassNameA(snoop, name, sizeof name);
  EXPECT_STREQ(name, kSnoopWindowClass);
  EXPECT_EQ(driver().text(snoop), "");
  EXPECT_FALSE(IsWindowVisible(snoop));

  HWND dialog = topLevel("#32770", "Insert File", WS_SYSMENU, 520);
  ASSERT_TRUE(driver().fireTimer(snoop, kSnoopTimer));
  EXPECT_EQ(ModifyAttach::HookedDialog(), dialog);
  // Hooking alone did this; no choice has been made in the window yet.
  EXPECT_EQ(userValue("TempCompressionMode"), 201);
  HWND options = compressionOptionsWindow();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(GetDlgItem(options, 202), nullptr) << "AllowUseExe off: three choices";
  // While one is hooked, further ticks look for nothing.
  ASSERT_TRUE(driver().fireTimer(snoop, kSnoopTimer));
  // Counts over all top-level windows, since a search by title stops at the first match and would
  // not notice a second choice window.
  int windows = 0;
  for (HWND hwnd : platform::ui::topLevelWindows())
    windows += driver().text(hwnd) == "Compression Options";
  EXPECT_EQ(windows, 1);
  // Once the dialog is gone and the choice window with it, the next one is hooked again.
  DestroyWindow(dialog);
  // The choice window has a timer of its own. Its tick finds the hooked dialog gone, and after it
  // the handle is clear; until then the watcher would still count a dialog as hooked.
  ASSERT_TRUE(driver().fireTimer(options, kCompModeTimer));
  EXPECT_EQ(ModifyAttach::HookedDialog(), nullptr);
  // A new window with the same class and title: the watcher is free again and has not merely kept
  // its old result.
  HWND next = topLevel("#32770", "Insert File", WS_SYSMENU, 520);
  ASSERT_TRUE(driver().fireTimer(snoop, kSnoopTimer));
  EXPECT_EQ(ModifyAttach::HookedDialog(), next);
}

TEST_F(ModifyAttachTest, OlderClientsGetTheChoicesInsideTheirDialog) {
  struct Case {
    // AllowUseExe decides whether button 202 is there, and AddSmartButton does the same for 204;
    // 201 and 203 are present in each row.
    int allowExe, addSmart;
    std::vector<int> buttons;
    // Pixels the dialog grows by: 25 for each button and 25 more. Four buttons give 4 * 25 + 25 =
    // 125, three give 100 and two give 75.
    int extraHeight;
  } cases[] = {
      {1, 1, {201, 202, 203, 204}, 125},
      {0, 1, {201, 203, 204}, 100},
      {0, 0, {201, 203}, 75},
  };
  HWND client = topLevel("#32770", "Inbox - Client", WS_SYSMENU, 600);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.extraHeight);
    setUser("CompressionMode", 203);
    setUser("TempCompressionMode", 201);
    setUser("AllowUseExe", c.allowExe);
    setUser("AddSmartButton", c.addSmart);
    ExtensionHolder extension;
    makeExtension(extension, false, /*modernClient=*/false);
    ModifyAttach::LoadAttachmentHandler(*extension.object, client);
    HWND dialog = topLevel("#32770", "Insert File", WS_SYSMENU, 520);
    RECT before{}, after{};
    // Taken before the tick, because hooking is what enlarges the dialog. Only the difference in
    // height is compared.
    GetWindowRect(dialog, &before);
    ASSERT_TRUE(driver().fireTimer(ModifyAttach::SnoopWindow(), kSnoopTimer));
    ASSERT_EQ(ModifyAttach::HookedDialog(), dialog);
    EXPECT_EQ(compressionOptionsWindow(), nullptr) << "no separate window for older clients";
    GetWindowRect(dialog, &after);
    EXPECT_EQ((after.bottom - after.top) - (before.bottom - before.top), c.extraHeight);
    // Collected in ascending id order, the order of the expected lists, so the vectors can be
    // compared directly. A button too many fails as well as a missing one.
    std::vector<int> present;
    for (int id : {201, 202, 203, 204})
      if (GetDlgItem(dialog, id))
        present.push_back(id);
    EXPECT_EQ(present, c.buttons);
    EXPECT_NE(GetDlgItem(dialog, 200), nullptr) << "the group box";
    EXPECT_EQ(userValue("TempCompressionMode"), 203) << "reset to CompressionMode";
    EXPECT_TRUE(driver().isChecked(GetDlgItem(dialog, 203)));
    // Without AddSmartButton there is no button 204 whose state could be asked for.
    if (c.addSmart) {
      EXPECT_FALSE(driver().isEnabled(GetDlgItem(dialog, 204))) << "smart is not configured";
    }

    // Picks a mode other than the one just reset to, so that both the immediate write and the
    // later return to 203 on Cancel are visible.
    ASSERT_TRUE(driver().click(dialog, 201));
    EXPECT_EQ(userValue("TempCompressionMode"), 201);
    // Both sides are brought to unsigned 32 bits, so the sign or width of the stored value and of
    // the clock plays no part. The time lies ahead of now by the hold period while the dialog is
    // open.
    EXPECT_EQ(static_cast<std::uint32_t>(userValue("InsertFileTime")),
              static_cast<std::uint32_t>(now() + kChoiceHoldSeconds));
    // Cancel puts the mode back; the dialog's end starts the persistence period.
    SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(userValue("TempCompressionMode"), 203);
    // Cancel was only sent as a command and the window is ended here. Its destruction clears the
    // hooked handle directly, with no tick in between.
    DestroyWindow(dialog);
    EXPECT_EQ(ModifyAttach::HookedDialog(), nullptr);
    // Replaces the time written by the click: now + kChoiceHoldSeconds becomes plain now.
    EXPECT_EQ(static_cast<std::uint32_t>(userValue("InsertFileTime")),
              static_cast<std::uint32_t>(now()));
  }
}

TEST_F(ModifyAttachTest, TheSnoopWindowLivesWhileAnyObjectHoldsIt) {
  HWND client = topLevel("#32770", "Inbox - Client", WS_SYSMENU, 600);
  ExtensionHolder first, second, inactive;
  makeExtension(first, true);
  makeExtension(second, true);
  ModifyAttach::LoadAttachmentHandler(*first.object, client);
  HWND snoop = ModifyAttach::SnoopWindow();
  // Adds a second user to the existing window. The count goes to 2 while the handle stays the
  // same.
  ModifyAttach::LoadAttachmentHandler(*second.object, client);
  EXPECT_EQ(ModifyAttach::SnoopWindow(), snoop) << "one snoop window per process";
  EXPECT_EQ(ModifyAttach::UsageCount(), 2);
  // The second registered instance is not the acting one: it opens nothing.
  inactive.object = static_cast<CmdExtension *>(ExchEntryPoint1());
  ModifyAttach::LoadAttachmentHandler(*inactive.object, client);
  EXPECT_EQ(ModifyAttach::UsageCount(), 2);

  // The first object goes; the second keeps the watch working.
  ModifyAttach::CloseAttachmentHandler(*first.object);
  ModifyAttach::CloseAttachmentHandler(*first.object); // twice changes nothing
  EXPECT_TRUE(IsWindow(snoop));
  // Closing counts per object and not per call: after two closes by the first object the count is
  // 1, not 0.
  EXPECT_EQ(ModifyAttach::UsageCount(), 1);
  HWND dialog = topLevel("#32770", "Insert File", WS_SYSMENU, 520);
  ASSERT_TRUE(driver().fireTimer(snoop, kSnoopTimer));
  EXPECT_EQ(ModifyAttach::HookedDialog(), dialog);
  // Ends the choice window first, so that no dialog is hooked when the last object goes.
  DestroyWindow(compressionOptionsWindow());

  second.object->Release(); // its end closes the watch
  // The reference was given up by hand above; clearing the pointer keeps the holder from releasing
  // the object again.
  second.object = nullptr;
  EXPECT_FALSE(IsWindow(snoop));
  EXPECT_EQ(ModifyAttach::SnoopWindow(), nullptr);
  EXPECT_EQ(ModifyAttach::UsageCount(), 0);
}

// The dialog made here has the class, title, width and system menu that the match table accepts,
// so only the two settings can be the reason that it is not hooked.
TEST_F(ModifyAttachTest, SmartModeWithoutButtonsWatchesNothing) {
  setUser("CompressionMode", 204);
  setUser("ShowButtonsWhenSmart", 0);
  HWND client = topLevel("#32770", "Inbox - Client", WS_SYSMENU, 600);
  ExtensionHolder extension;
  makeExtension(extension, true);
  ModifyAttach::LoadAttachmentHandler(*extension.object, client);
  HWND snoop = ModifyAttach::SnoopWindow();
  ASSERT_NE(snoop, nullptr) << "the snoop window exists all the same";
  topLevel("#32770", "Insert File", WS_SYSMENU, 520);
  ASSERT_TRUE(driver().fireTimer(snoop, kSnoopTimer));
  EXPECT_EQ(ModifyAttach::HookedDialog(), nullptr);
  EXPECT_EQ(compressionOptionsWindow(), nullptr);
}

} // namespace
