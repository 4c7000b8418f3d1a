// admin/tests/PolicyWhere_test.cpp - where a policy searches: folders that overlap, and the
// dialog's refusals, warnings and choices on real widgets

#include "admin/PolicyWhere.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Folders overlap when they are the same or one lies inside the other, in either order and without
// regard to case. Whole folder names count, not leading letters: \Sales is a prefix of
// \SalesArchive but does not contain it. A closing backslash makes no difference, and two empty
// paths count as the same place.
TEST(PolicyWhereOverlap, PathsInsideOneAnother) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"\\Sales", "\\sales\\Europe", true},   {"\\sales\\Europe", "\\Sales", true},
      {"\\Sales", "\\SalesArchive", false},   {"\\SALES", "\\sales", true},
      {"\\Sales\\A", "\\Sales\\B", false},    {"", "", true},
      {"\\Sales", "\\Sales\\", true},         {"\\Sale", "\\Sales", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FoldersOverlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
}

} // namespace

// ---- The dialog on real widgets ------------------------------------------------------------

namespace {

constexpr const char* kOverlap =
    "Your source and destination folder hierarchies appear to overlap. You should change one of "
    "these unless this is your intention";
// Compared with the box's text by ==, so it has to match what the dialog shows letter for letter.
constexpr const char* kDeletedItems =
    "You have set the action to move messages to the Deleted Items folder. You should be aware "
    "that matched messages will ony be moved if the source folder is in a mailbox - for the "
    "selected public folder, matched messages will be deleted.";

// Works the dialog the same way throughout: run() opens it on a WhereCriteria, a function clicks
// in it, and the test then compares the message boxes and the criteria. The driver is made anew
// for each test, so its list of boxes starts empty there but grows over several dialogs within one
// test.
class PolicyWhereDialogTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    driver_ = std::make_unique<platform::ui::TestDriver>(3000);
    platform::ui::installQtUserInterface();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    driver_->processEvents();
    EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    driver_.reset();
  }
  // The function is registered before DoModal, which blocks until that function closes the dialog.
  INT_PTR run(WhereCriteria& where, bool editable, const std::function<void(HWND)>& drive) {
    PolicyWhere dialog(where, editable);
    dialog.m_policyName = "Quarterly";
    driver_->whenDialogShows(drive);
    return dialog.DoModal(nullptr);
  }
  std::vector<std::string> boxTexts() const { return driver_->messageBoxTexts(); }
  std::unique_ptr<platform::ui::TestDriver> driver_;
};

TEST_F(PolicyWhereDialogTest, OkRefusesNowhereToSearchAndChoicesLeftEmpty) {
  struct Case {
    const char* label;
    std::vector<int> clicks;
    const char* refusal;
  } cases[] = {
      {"nothing chosen", {}, "You must select at least a folder or a mailbox to search"},
      {"a selected folder never browsed for",
       {IDC_WHERE_FOLDERS_NONE + 1},
       "If you choose 'Selected folder' you must choose a folder by clicking the 'Browse' button"},
      {"selected mailboxes none of which is chosen",
       {IDC_WHERE_MAILBOXES_NONE + 1},
       "If you choose 'Selected mailboxes' you must choose at least one mailbox by clicking the "
       "'Browse' button"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WhereCriteria where;
    // Boxes from earlier cases stay in the list, so the refusal is recognised as exactly one more
    // than before.
    const size_t before = driver_->messageBoxes().size();
    driver_->answerMessageBoxes({IDOK});
    bool browseEnabled = false;
    const INT_PTR result = run(where, true, [&](HWND dialog) {
      for (int id : c.clicks)
        driver_->click(dialog, id);
      browseEnabled = driver_->isEnabled(GetDlgItem(dialog, IDC_WHERE_FOLDER_BROWSE));
      driver_->click(dialog, IDOK);
      // Had OK closed the dialog, the result would be IDOK; getting IDCANCEL below proves that the
      // refusal kept it open.
      driver_->click(dialog, IDCANCEL); // still open after the refusal
    });
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_EQ(driver_->messageBoxes().size(), before + 1);
    EXPECT_EQ(driver_->messageBoxes().back().text, c.refusal);
    // The comparison is true for the second case alone, the one that clicks the selected-folder
    // button.
    EXPECT_EQ(browseEnabled, c.clicks == std::vector<int>{IDC_WHERE_FOLDERS_NONE + 1})
        << "the folder's Browse only with a selected folder";
    // The clicked choices live in the widgets until OK is accepted, so the criteria still hold the
    // 0 they started with.
    EXPECT_EQ(where.WhatFolders, 0);
    EXPECT_EQ(where.WhatMBoxes, 0);
  }
}

TEST_F(PolicyWhereDialogTest, WarningsDoNotStopOkAndTheChoicesAreWritten) {
  // A folder-only search inside the copy's destination: warned, then written as 3.
  WhereCriteria copy;
  // 3 is a selected folder without its subfolders, shown as the selected-folder choice with the
  // "only" box checked. It must come back as 3 and not as 1, the plain selected folder.
  copy.WhatFolders = 3;
  copy.WhatFolderRoot = "\\Sales";
  copy.Action = kPolicyActionCopy;
  const BYTE id[] = {1, 2, 3, 4};
  copy.ActionFolderId = ExchangeEntryId(sizeof id, id);
  // This lies inside \Sales once case is ignored, which is what brings up the overlap warning.
  copy.ActionFolderName = "\\sales\\Europe";
  driver_->answerMessageBoxes({IDOK});
  bool onlyChecked = false;
  std::string path;
  EXPECT_EQ(run(copy, true,
                [&](HWND dialog) {
                  onlyChecked = driver_->isChecked(GetDlgItem(dialog, IDC_WHERE_FOLDER_ONLY));
                  path = driver_->text(GetDlgItem(dialog, IDC_WHERE_FOLDER_PATH));
                  // The offset from the first button is the value stored, so this click is read
                  // back as WhatFolderDelete 2.
                  driver_->click(dialog, IDC_WHERE_DELETED_NONE + 2);
                  driver_->click(dialog, IDOK);
                }),
            IDOK);
  EXPECT_TRUE(onlyChecked);
  EXPECT_EQ(path, "\\Sales");
  // Comparing the whole list also proves that no other box appeared.
  EXPECT_EQ(boxTexts(), std::vector<std::string>{kOverlap});
  EXPECT_EQ(copy.WhatFolders, 3);
  EXPECT_EQ(copy.WhatFolderRoot, "\\Sales");
  EXPECT_EQ(copy.WhatFolderDelete, 2);

  // All public folders with a move to Deleted Items, and every mailbox.
  WhereCriteria deleted;
  deleted.Action = kPolicyActionMoveToDeletedItems;
  driver_->answerMessageBoxes({IDOK});
  // Built here and not through run(), because m_mailboxesChanged is read after DoModal returns and
  // run()'s own dialog would be gone by then.
  PolicyWhere dialog(deleted, true);
  driver_->whenDialogShows([&](HWND window) {
    driver_->click(window, IDC_WHERE_FOLDERS_NONE + 2);
    driver_->click(window, IDC_WHERE_MAILBOXES_NONE + 2);
    driver_->click(window, IDOK);
  });
  EXPECT_EQ(dialog.DoModal(nullptr), IDOK);
  // The overlap warning from the first half is still in the list, so only the last entry belongs
  // to this dialog.
  EXPECT_EQ(boxTexts().back(), kDeletedItems);
  EXPECT_TRUE(dialog.m_mailboxesChanged);
  EXPECT_EQ(deleted.WhatFolders, 2);
  EXPECT_EQ(deleted.WhatMBoxes, 2);
}

TEST_F(PolicyWhereDialogTest, ReadOnlyShowsTheChoicesAndChangesNothing) {
  WhereCriteria where;
  where.WhatFolders = 1;
  where.WhatFolderRoot = "\\Projects";
  where.WhatMBoxes = 2;
  std::vector<int> enabled;
  bool allMailboxes = false;
  run(where, false, [&](HWND dialog) {
    for (int id : {IDC_WHERE_FOLDERS_NONE, IDC_WHERE_FOLDER_BROWSE, IDC_WHERE_FOLDER_ONLY,
                   IDC_WHERE_MAILBOXES_NONE + 1, IDC_WHERE_MAILBOX_BROWSE, IDC_WHERE_DELETED_NONE,
                   IDC_WHERE_SCOPE, IDOK})
      if (driver_->isEnabled(GetDlgItem(dialog, id)))
        enabled.push_back(id);
    allMailboxes = driver_->isChecked(GetDlgItem(dialog, IDC_WHERE_MAILBOXES_NONE + 2));
    // The click lands on a disabled button, and the stored 1 must survive it.
    driver_->click(dialog, IDC_WHERE_FOLDERS_NONE);
    driver_->click(dialog, IDCANCEL);
  });
  // Ids are collected in the order of the loop, so the wanted list has to keep that order too.
  EXPECT_EQ(enabled, (std::vector<int>{IDC_WHERE_SCOPE, IDOK})) << "the scope can still be looked at";
  EXPECT_TRUE(allMailboxes);
  EXPECT_EQ(where.WhatFolders, 1);
}

} // namespace
