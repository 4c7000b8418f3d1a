// admin/tests/GeneralPage_test.cpp - the login page's server history, the edited server name and
// the server combo box's edit field and list
//
// The page in the console's window on real widgets, without a server behind it: what the
// history lists and keeps, and what editing the name of a checked server undoes; and in a
// dialog of its own, what the combo box's own procedure sees of its end.

#include "admin/GeneralPage.h"
#include "admin/SuperCombo.h"

#include "admin/NewAdmin.h"
#include "admin/ProfileStringList.h"
#include "admin/VoskAdminApp.h"

#include "platform/ui/ui_combo_box.h"
#include "platform/ui/ui_combo_test_driver.h"
#include "platform/ui/ui_control_colour.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/tests/scratch_machines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

constexpr int kComboId = 1015;

// cbSize must be filled in first, or GetComboBoxInfo fails. In the result hwndItem is the edit
// field and hwndList the drop-down list.
COMBOBOXINFO partsOf(HWND combo) {
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  EXPECT_TRUE(GetComboBoxInfo(combo, &info));
  return info;
}

// The procedure a window of this class starts with. A window whose current procedure differs from
// it has been subclassed, and the tests use that to see whether a part was taken over or given
// back.
WNDPROC classProcedure(const char* className) {
  WNDCLASSA wc{};
  EXPECT_TRUE(GetClassInfoA(nullptr, className, &wc));
  return wc.lpfnWndProc;
}

WNDPROC procedureOf(HWND hwnd) { return reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hwnd, GWLP_WNDPROC)); }

// The pixel has red in bits 16 to 23, while a COLORREF has it in the lowest byte, so the channels
// are taken apart before comparing. Each may differ by up to 39: 255 against 216 passes, against
// 215 it does not.
bool near(std::uint32_t pixel, COLORREF colour) {
  auto channel = [](std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xFF); };
  return std::abs(channel(pixel, 16) - GetRValue(colour)) < 40 &&
         std::abs(channel(pixel, 8) - GetGValue(colour)) < 40 &&
         std::abs(channel(pixel, 0) - GetBValue(colour)) < 40;
}

class GeneralPageTest : public platform::win::test::ScratchMachines {
protected:
  static void SetUpTestSuite() {
    // An environment that already names a Qt platform wins, because the last argument is 0. It
    // must come before startGui to have any effect.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    ScratchMachines::SetUp();
    app_ = std::make_unique<VoskAdminApp>();
    app_->SetRegistryKey(kAdminRegistryKey);
    driver_ = std::make_unique<platform::ui::TestDriver>(2000);
  }
  void TearDown() override {
    // Events still waiting are handled first, so that a failure they cause is counted by the check
    // below.
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
    app_.reset();
    ScratchMachines::TearDown();
  }

  // Names are stored oldest first, the reverse of the order in which the combo box lists them.
  void storeHistory(std::initializer_list<const char*> names) {
    SStringArray history;
    for (const char* name : names)
      history.push_back(name);
    ASSERT_TRUE(ProfileStringList("Servers").Write("Name", history));
  }
  SStringArray storedHistory() {
    SStringArray history;
    ProfileStringList("Servers").Read("Name", history);
    return history;
  }

  // Call it while the window is open. CB_GETLBTEXT is not told the size of the buffer, so names
  // must stay under 256 characters. An error from CB_GETCOUNT is -1, which gives an empty result.
  static std::vector<std::string> listed(HWND combo) {
    std::vector<std::string> items;
    int count = static_cast<int>(SendMessageA(combo, CB_GETCOUNT, 0, 0));
    for (int n = 0; n < count; ++n) {
      char text[256] = {};
      SendMessageA(combo, CB_GETLBTEXT, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(text));
      items.emplace_back(text);
    }
    return items;
  }

  // Runs the console's window with `drive` acting on the sheet and the page.
  void run(const std::function<void(HWND sheet, HWND page, GeneralPage& object)>& drive) {
    NewAdmin window;
    // The page's window handle is fetched inside the handler because the window exists only while
    // the sheet is shown. The drive has to close the sheet, as the tests do with IDCANCEL, since
    // DoModal waits for that.
    driver_->whenDialogShows([&](HWND shown) {
      drive(shown, window.LoginPage().GetSafeHwnd(), window.LoginPage());
    });
    window.DoModal(nullptr);
  }

  std::unique_ptr<VoskAdminApp> app_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
};

TEST_F(GeneralPageTest, TheHistoryListsTheMostRecentFirstEachNameOnce) {
  // "Beta" and "beta" count as one server. Read from the newest, the list would be gamma, beta,
  // Beta, alpha; one of the pair is left out, and the spelling stored first is the one shown.
  storeHistory({"alpha", "Beta", "beta", "gamma"});
  std::vector<std::string> items;
  std::string shown;
  run([&](HWND sheet, HWND page, GeneralPage&) {
    items = listed(GetDlgItem(page, IDC_SERVER_COMBO));
    shown = driver_->text(GetDlgItem(page, IDC_SERVER_COMBO));
    driver_->click(sheet, IDCANCEL);
  });
  EXPECT_EQ(items, (std::vector<std::string>{"gamma", "Beta", "alpha"}));
  EXPECT_EQ(shown, "gamma") << "the last server is the one named";
}

TEST_F(GeneralPageTest, AddingToTheHistoryMovesANameAndKeepsTheLastTen) {
  // The history starts full. "S3" replaces s3 and moves to the end, so there are still ten names;
  // "s11" makes eleven, and the oldest is dropped.
  storeHistory({"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"});
  std::vector<std::string> items;
  run([&](HWND sheet, HWND page, GeneralPage& object) {
    object.AddServerToHistory("S3"); // the same server in another case
    object.AddServerToHistory("s11");
    items = listed(GetDlgItem(page, IDC_SERVER_COMBO));
    driver_->click(sheet, IDCANCEL); // Close writes the history
  });
  // Read after the window has closed, because the additions are not written before that.
  SStringArray stored = storedHistory();
  EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.end()),
            (std::vector<std::string>{"s2", "s4", "s5", "s6", "s7", "s8", "s9", "s10", "S3", "s11"}))
      << "s1 dropped as the oldest";
  // The open list is not trimmed or reordered: the ten names from the start, s1 and s3 among them,
  // plus s11 make eleven.
  ASSERT_EQ(items.size(), 11u) << "only the new name is listed anew";
  EXPECT_EQ(items.front(), "s11");
}

TEST_F(GeneralPageTest, EditingACheckedServerNameForgetsTheChecks) {
  storeHistory({"ALPHA"});
  int checked = -1;
  std::string machine;
  // Each starts as the opposite of what is expected, so the test cannot pass without the handler
  // having run.
  bool testEnabled = false, mailboxEnabled = true;
  run([&](HWND sheet, HWND page, GeneralPage&) {
    // No server is there to be checked, so the state after a successful check is set by hand: the
    // flag is on and the test button is off. Typing one character must undo both.
    app_->m_serverChecked = 1;
    EnableWindow(GetDlgItem(page, IDC_TEST_SERVER), FALSE);
    driver_->type(GetDlgItem(page, IDC_SERVER_COMBO), "X");
    checked = app_->m_serverChecked;
    machine = driver_->text(GetDlgItem(page, IDC_SERVICE_MACHINE));
    testEnabled = driver_->isEnabled(GetDlgItem(page, IDC_TEST_SERVER));
    mailboxEnabled = driver_->isEnabled(GetDlgItem(page, IDC_PRIMARY_MAILBOX));
    driver_->click(sheet, IDCANCEL);
  });
  EXPECT_EQ(checked, 0);
  EXPECT_EQ(machine, "<Click 'Test server'>");
  EXPECT_TRUE(testEnabled);
  EXPECT_FALSE(mailboxEnabled);
  EXPECT_EQ(app_->CompServer(), nullptr);
}

// The server combo box takes over its edit field and list (a SuperCombo).
TEST_F(GeneralPageTest, TheLoginPagesServerComboTakesOverItsPartsAndStillWorks) {
  SStringArray history;
  history.push_back("alpha");
  history.push_back("beta");
  ASSERT_TRUE(ProfileStringList("Servers").Write("Name", history));
  HWND edit = nullptr, list = nullptr, listBefore = nullptr;
  HWND editAfterDrop = nullptr, listAfterDrop = nullptr;
  bool editTaken = false, listTaken = false;
  std::uint32_t field = 0;
  std::string picked;
  int checked = -1;
  platform::ui::ComboTestDriver combos;
  platform::ui::ViewTestDriver views;
  // Built here and not through run(), because the combo box object is examined again after DoModal
  // has returned.
  NewAdmin window;
  SuperCombo& combo = window.LoginPage().ServerCombo();
  driver_->whenDialogShows([&](HWND sheet) {
    HWND page = window.LoginPage().GetSafeHwnd();
    HWND box = GetDlgItem(page, IDC_SERVER_COMBO);
    COMBOBOXINFO parts = partsOf(box);
    edit = parts.hwndItem;
    list = parts.hwndList;
    // Has to be read before anything draws the list, since drawing is what makes the combo box
    // take it over.
    listBefore = combo.m_listbox.GetSafeHwnd();
    platform::ui::ItemPicture shown = views.windowPicture(edit); // the field draws
    // Three pixels from the right edge at half height, away from the short server name at the
    // left, so the sample is background and not text.
    field = shown.at(shown.width - 3, shown.height / 2);
    editTaken = procedureOf(edit) != classProcedure("Edit");
    ASSERT_TRUE(combos.dropDown(box));
    // Taking the picture makes the dropped list draw, and only then can the checks below find it
    // taken over.
    views.windowPicture(list);
    editAfterDrop = combo.m_edit.GetSafeHwnd();
    listAfterDrop = combo.m_listbox.GetSafeHwnd();
    listTaken = procedureOf(list) != classProcedure("ComboLBox");
    // The list shows beta, then alpha, so index 1 is alpha, the older of the two.
    ASSERT_TRUE(combos.pickFromList(box, 1));
    picked = driver_->text(box);
    // Set by hand so that its return to 0 proves the page still hears of edits while the edit
    // field is subclassed.
    app_->m_serverChecked = 1;
    driver_->type(box, "X");
    checked = app_->m_serverChecked;
    driver_->click(sheet, IDCANCEL);
  });
  window.DoModal(nullptr);

  EXPECT_EQ(listBefore, nullptr) << "the list is taken over once it draws";
  EXPECT_EQ(editAfterDrop, edit);
  EXPECT_TRUE(editTaken);
  EXPECT_EQ(listAfterDrop, list);
  EXPECT_TRUE(listTaken);
  EXPECT_TRUE(near(field, GetSysColor(COLOR_WINDOW))) << "the default colours";
  EXPECT_EQ(picked, "alpha") << "the list shows the most recent first";
  EXPECT_EQ(checked, 0) << "typing still reaches the page";
  EXPECT_EQ(combo.m_edit.GetSafeHwnd(), nullptr) << "let go when the window went";
  EXPECT_EQ(combo.m_listbox.GetSafeHwnd(), nullptr);
  EXPECT_EQ(combo.GetSafeHwnd(), nullptr);
}

// What the combo box's own procedure sees of its end: the members have let go already.
WNDPROC g_comboBefore = nullptr;
// A window procedure cannot carry captured variables, so what it sees at the end is passed to the
// test through globals.
WNDPROC g_editAtDestroy = nullptr;
SuperCombo* g_watched = nullptr;
// Starts as a value that is not null, so that null afterwards shows the procedure ran and found
// the edit field released.
HWND g_editHeldAtDestroy = reinterpret_cast<HWND>(1);

// Stands in for the combo box's own procedure, below the SuperCombo. At WM_DESTROY the child
// windows still exist, so the edit field's current procedure can still be read.
LRESULT comboOwnEnd(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    g_editAtDestroy = procedureOf(partsOf(hwnd).hwndItem);
    g_editHeldAtDestroy = g_watched->m_edit.GetSafeHwnd();
  }
  return CallWindowProcA(g_comboBefore, hwnd, message, wParam, lParam);
}

TEST_F(GeneralPageTest, TheMembersLetGoBeforeTheComboBoxsOwnEnd) {
  platform::ui::ViewTestDriver views;
  platform::ui::DialogTemplate dialog;
  dialog.title = "Servers";
  dialog.cx = 200;
  dialog.cy = 60;
  dialog.items = {{kComboId, "ComboBox", "", CBS_DROPDOWN | WS_TABSTOP, 0, 10, 10, 120, 14}};
  // A modeless dialog, so the test goes on in a straight line and chooses itself when the window
  // is destroyed.
  HWND shown = CreateDialogIndirectParamA(nullptr, &dialog, nullptr, nullptr, 0);
  ASSERT_NE(shown, nullptr);
  ShowWindow(shown, SW_SHOW);
  HWND box = GetDlgItem(shown, kComboId);
  HWND edit = partsOf(box).hwndItem;
  // This must come before SubclassWindow. The SuperCombo then sits on top and passes messages down
  // to it; installed the other way round, it would run first and see the edit field still held.
  g_comboBefore = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&comboOwnEnd)));
  SuperCombo combo;
  g_watched = &combo;
  ASSERT_TRUE(combo.SubclassWindow(box));
  // A combo box object that already has its window refuses a second attempt and keeps the first.
  EXPECT_FALSE(combo.SubclassWindow(box));
  EXPECT_EQ(combo.m_edit.GetSafeHwnd(), nullptr) << "nothing is taken over before the field draws";
  views.windowPicture(edit);
  ASSERT_EQ(combo.m_edit.GetSafeHwnd(), edit);

  // WM_DESTROY is sent during this call, so the globals are filled in when it returns.
  ASSERT_TRUE(DestroyWindow(shown));
  EXPECT_EQ(g_editHeldAtDestroy, nullptr);
  EXPECT_EQ(g_editAtDestroy, classProcedure("Edit")) << "the edit field has its own procedure back";
  EXPECT_EQ(combo.GetSafeHwnd(), nullptr);
  // The combo object is local to this test, so the global pointer must not outlast it.
  g_watched = nullptr;
}

} // namespace
