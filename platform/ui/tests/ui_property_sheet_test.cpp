// platform/ui/tests/ui_property_sheet_test.cpp - sheets, pages and their notifications

#include "platform/ui/ui_property_sheet.h"

#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include <string>
#include <vector>

namespace {

using platform::ui::DialogTemplate;
using platform::ui::testing::UiTest;

// One page's script: what it saw, and whether it lets itself be left or applied.
struct PageScript {
  // Tests compare this log whole, so a missing, extra or reordered notification fails them.
  std::vector<std::string> seen;
  // Read anew at each PSN_KILLACTIVE, so a test can change it while the sheet is open.
  // recordingCallback also reads it, to refuse the page's window.
  bool refuseLeaving = false;
  bool refuseApply = false;
  LPARAM initLParam = 0;
};

std::string codeName(UINT code) {
  switch (code) {
  case PSN_SETACTIVE: return "setactive";
  case PSN_KILLACTIVE: return "killactive";
  case PSN_APPLY: return "apply";
  case PSN_QUERYCANCEL: return "querycancel";
  case PSN_RESET: return "reset";
  case PSN_HELP: return "help";
  // An unexpected code still enters the log, where it breaks the exact comparisons.
  default: return "other";
  }
}

// The script's address travels in the page's lParam. WM_INITDIALOG stores it in DWLP_USER, and
// later notifications find it there, so the script must outlive the page's window.
INT_PTR pageProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto *page = reinterpret_cast<const PROPSHEETPAGEA *>(lParam);
    auto *script = reinterpret_cast<PageScript *>(page->lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, page->lParam);
    script->seen.push_back("init");
    // Set only at initialisation, so a box the user has cleared would be checked again if the page
    // were made a second time.
    CheckDlgButton(hwnd, 1009, BST_CHECKED);
    return TRUE;
  }
  auto *script = reinterpret_cast<PageScript *>(GetWindowLongPtrA(hwnd, DWLP_USER));
  // Messages that arrive before WM_INITDIALOG find no script yet and are left to default handling.
  if (!script || message != WM_NOTIFY)
    return FALSE;
  UINT code = reinterpret_cast<LPNMHDR>(lParam)->code;
  script->seen.push_back(codeName(code));
  // Zero is the consenting answer: it accepts activation and lets a cancel go ahead.
  LONG_PTR answer = 0;
  if (code == PSN_KILLACTIVE)
    answer = script->refuseLeaving ? TRUE : FALSE;
  if (code == PSN_APPLY)
    answer = script->refuseApply ? PSNRET_INVALID_NOCHANGEPAGE : PSNRET_NOERROR;
  // The TRUE returned from a dialog procedure only says that the message was handled; the sheet
  // reads the actual answer from DWLP_MSGRESULT.
  SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, answer);
  return TRUE;
}

DialogTemplate pageTemplate(const char *title) {
  DialogTemplate t;
  t.title = title;
  t.cx = 200;
  t.cy = 100;
  t.items = {{1009, "Button", "Enable &Client Batch Compression features",
              BS_AUTOCHECKBOX | WS_TABSTOP, 0, 10, 10, 180, 10}};
  return t;
}

// Runs a modal sheet of two pages whose lParam values point at first_ and second_. As run()
// returns only after the sheet closes, a test sets its script flags and registers its
// whenDialogShows steps beforehand, and checks the logs afterwards.
class PropertySheetTest : public UiTest {
protected:
  // The flags go to the first page only, which lets the help test give help to one page and not
  // the other.
  INT_PTR run(DWORD firstFlags = PSP_DEFAULT) {
    pages_[0] = {sizeof(PROPSHEETPAGEA),
                 PSP_DLGINDIRECT | firstFlags,
                 nullptr,
                 nullptr,
                 &general_,
                 nullptr,
                 pageProc,
                 reinterpret_cast<LPARAM>(&first_)};
    pages_[1] = {sizeof(PROPSHEETPAGEA),
                 PSP_DLGINDIRECT | PSP_USETITLE,
                 nullptr,
                 nullptr,
                 &options_,
                 "Plim Compression",
                 pageProc,
                 reinterpret_cast<LPARAM>(&second_)};
    // Two pages, starting at index 0. The tests expect 1 when the sheet is closed with OK and 0
    // when it is cancelled.
    PROPSHEETHEADERA header{sizeof header, PSH_DEFAULT, nullptr, nullptr, "Options", 2, 0, pages_};
    return PropertySheetA(&header);
  }

  DialogTemplate general_ = pageTemplate("General");
  DialogTemplate options_ = pageTemplate("ignored: the page's own title is used");
  PROPSHEETPAGEA pages_[2]{};
  PageScript first_;
  PageScript second_;
};

TEST_F(PropertySheetTest, PagesAreMadeOnFirstActivationAndToldWhenLeftAndApplied) {
  driver().whenDialogShows([&](HWND sheet) {
    EXPECT_EQ(driver().text(sheet), "Options");
    EXPECT_TRUE(second_.seen.empty()); // not made before it is shown
    ASSERT_TRUE(driver().selectPage(sheet, 1));
    HWND page = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(GetParent(page), sheet);
    EXPECT_TRUE(driver().isChecked(GetDlgItem(page, 1009)));
    // Clears the box that WM_INITDIALOG checked, leaving a change that would be lost if the page
    // were made anew.
    driver().click(GetDlgItem(page, 1009));
    ASSERT_TRUE(driver().selectPage(sheet, 0));
    ASSERT_TRUE(driver().selectPage(sheet, 1));
    // What the user changed is still there: the page is made once.
    EXPECT_FALSE(driver().isChecked(GetDlgItem(page, 1009)));
    driver().click(GetDlgItem(sheet, IDOK));
  });
  EXPECT_EQ(run(), 1);
  // The first page is left twice, for each move to page 1. The second is left once for page 0 and
  // once more by OK, which asks the current page before any page is told to apply.
  EXPECT_EQ(first_.seen, (std::vector<std::string>{"init", "setactive", "killactive", "setactive",
                                                   "killactive", "apply"}));
  EXPECT_EQ(second_.seen, (std::vector<std::string>{"init", "setactive", "killactive", "setactive",
                                                    "killactive", "apply"}));
}

TEST_F(PropertySheetTest, APageThatRefusesToBeLeftStaysActive) {
  first_.refuseLeaving = true;
  driver().whenDialogShows([&](HWND sheet) {
    driver().selectPage(sheet, 1);
    EXPECT_TRUE(second_.seen.empty());
    driver().click(GetDlgItem(sheet, IDOK)); // refused too: the sheet stays
    EXPECT_TRUE(IsWindowVisible(sheet));
    // Cancel does not ask the page for leave to go, as the log below shows; it sends querycancel
    // instead.
    first_.refuseLeaving = false;
    driver().click(GetDlgItem(sheet, IDCANCEL));
  });
  EXPECT_EQ(run(), 0);
  // The two killactive entries are the refused page change and the refused OK. No setactive
  // follows them, because the page never stopped being the active one.
  EXPECT_EQ(first_.seen,
            (std::vector<std::string>{"init", "setactive", "killactive", "killactive",
                                      "querycancel", "reset"}));
}

TEST_F(PropertySheetTest, APageThatRefusesApplyIsShownAndTheSheetStaysOpen) {
  second_.refuseApply = true;
  driver().whenDialogShows([&](HWND sheet) {
    // Visiting the second page creates its window; without one it could not receive PSN_APPLY and
    // refuse. Going back makes the first page current, so the sheet has to switch pages to show
    // the refusal.
    driver().selectPage(sheet, 1);
    driver().selectPage(sheet, 0);
    HWND apply = GetDlgItem(sheet, ID_APPLY_NOW);
    EXPECT_FALSE(driver().isEnabled(apply));
    // Reports unsaved changes, which is what enables the Apply button.
    SendMessageA(sheet, PSM_CHANGED, 0, 0);
    EXPECT_TRUE(driver().isEnabled(apply));
    driver().click(GetDlgItem(sheet, IDOK));
    EXPECT_TRUE(IsWindowVisible(sheet));
    HWND current = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    EXPECT_EQ(GetDlgCtrlID(GetDlgItem(current, 1009)), 1009);
    // The last entry is setactive and not apply: after the refusal the sheet brought this page to
    // the front.
    EXPECT_EQ(second_.seen.back(), "setactive");
    second_.refuseApply = false;
    driver().click(GetDlgItem(sheet, IDOK));
  });
  // Stops here when the sheet never ran: its pages' logs are empty then.
  ASSERT_EQ(run(), 1);
  EXPECT_EQ(second_.seen.back(), "apply");
}

TEST_F(PropertySheetTest, HelpGoesToTheCurrentPageThatHasHelp) {
  driver().whenDialogShows([&](HWND sheet) {
    HWND help = GetDlgItem(sheet, IDHELP);
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(driver().isEnabled(help));
    driver().click(help);
    driver().selectPage(sheet, 1);
    EXPECT_FALSE(driver().isEnabled(help)); // the second page has no help
    driver().click(GetDlgItem(sheet, IDCANCEL));
  });
  ASSERT_EQ(run(PSP_HASHELP), 0);
  // Guards the index below. Entries 0 and 1 are init and setactive, so the help click is entry 2.
  ASSERT_GE(first_.seen.size(), 3u);
  EXPECT_EQ(first_.seen[2], "help");
}

// What a page's callback was told, in order.
std::vector<std::string> gCallbacks;

// The prefix separates the refusing page from the other two, which share "page " and so cannot be
// told apart in the log.
UINT recordingCallback(HWND, UINT message, PROPSHEETPAGEA *page) {
  auto *script = reinterpret_cast<PageScript *>(page->lParam);
  gCallbacks.push_back((script->refuseLeaving ? "refusing " : "page ") +
                       std::string(message == PSPCB_ADDREF   ? "addref"
                                   : message == PSPCB_CREATE ? "create"
                                                             : "release"));
  // Zero counts as a refusal only for PSPCB_CREATE; the other messages are answered with 1.
  return message == PSPCB_CREATE && script->refuseLeaving ? 0 : 1;
}

TEST_F(PropertySheetTest, PagesMadeBeforehandAreToldWhenMadeShownAndReleased) {
  gCallbacks.clear();
  // The release callback still reads this script through lParam, so it must live until the sheet
  // has been destroyed.
  PageScript refusing;
  refusing.refuseLeaving = true; // its callback refuses its window
  HPROPSHEETPAGE made[3];
  for (int i = 0; i < 3; ++i) {
    // This structure ends with each loop pass, while the handle lives on with its own copy. Pages
    // 0, 1 and 2 carry first_, second_ and refusing.
    PROPSHEETPAGEA page{sizeof page, PSP_DLGINDIRECT | PSP_USECALLBACK, nullptr, nullptr,
                        &general_, nullptr, pageProc,
                        reinterpret_cast<LPARAM>(i == 2 ? &refusing : i == 0 ? &first_ : &second_)};
    page.pfnCallback = recordingCallback;
    made[i] = CreatePropertySheetPageA(&page);
    ASSERT_NE(made[i], nullptr);
  }
  // The addref calls come from creating the pages, before any sheet exists.
  EXPECT_EQ(gCallbacks, (std::vector<std::string>{"page addref", "page addref",
                                                  "refusing addref"}));
  // A modeless sheet returns its window handle at once, so the test can drive it directly instead
  // of through whenDialogShows.
  PROPSHEETHEADERA header{sizeof header, PSH_MODELESS, nullptr, nullptr, "Made", 3, 0, nullptr};
  header.phpage = made;
  HWND sheet = reinterpret_cast<HWND>(PropertySheetA(&header));
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(first_.seen.front(), "init");
  EXPECT_TRUE(second_.seen.empty()) << "made when first shown";
  EXPECT_FALSE(SendMessageA(sheet, PSM_SETCURSEL, 2, 0)) << "its callback refused the window";
  EXPECT_TRUE(refusing.seen.empty());
  DestroyWindow(sheet);
  // Lets any pending work from the destruction finish before the log is read.
  driver().processEvents();
  // The one "page create" belongs to the first page, shown at the start. The second was never
  // shown and has no create, yet it is released like the others.
  EXPECT_EQ(gCallbacks,
            (std::vector<std::string>{"page addref", "page addref", "refusing addref",
                                      "page create", "refusing create", "page release",
                                      "page release", "refusing release"}))
      << "every page released with the sheet, shown or not";

  gCallbacks.clear();
  PROPSHEETPAGEA lone{sizeof lone, PSP_DLGINDIRECT | PSP_USECALLBACK, nullptr, nullptr, &general_,
                      nullptr, pageProc, reinterpret_cast<LPARAM>(&first_)};
  lone.pfnCallback = recordingCallback;
  // A page that was never handed to a sheet is its creator's to destroy. It had no window, so no
  // create stands between addref and release.
  ASSERT_TRUE(DestroyPropertySheetPage(CreatePropertySheetPageA(&lone)));
  EXPECT_EQ(gCallbacks, (std::vector<std::string>{"page addref", "page release"}))
      << "a page no sheet took";
}

// Failure is -1, distinct from the 0 of a cancelled sheet. The cases are a null header, a page
// whose template cannot be found, and a page count of zero.
TEST_F(PropertySheetTest, BadSheetsFail) {
  EXPECT_EQ(PropertySheetA(nullptr), -1);
  PROPSHEETPAGEA missing{sizeof missing, PSP_DEFAULT, nullptr,  MAKEINTRESOURCEA(4711),
                         nullptr,        nullptr,     pageProc, 0};
  PROPSHEETHEADERA header{sizeof header, 0, nullptr, nullptr, "x", 1, 0, &missing};
  EXPECT_EQ(PropertySheetA(&header), -1);
  header.nPages = 0;
  EXPECT_EQ(PropertySheetA(&header), -1);
}

} // namespace
