// clientext/tests/ClientUiOptionsPage_test.cpp - the options page on the client's Tools/Options
// sheet
//
// Which sheets get the page, what its first activation shows (and corrects) for each
// combination of stored and pushed settings, what leaving the page writes (another tab,
// OK, Apply), the restart notice of the batch-compression box, Cancel on the page
// writing nothing, and the host's Options command showing the page.

#include "clientext/PropSheet.h"

#include "clientext/tests/client_ui_test.h"
#include "clientext/tests/stored_mail.h"

#include "common/ExecutionTrace.h"

#include "platform/hosts/mail_client/mail_client_callback.h"
#include "platform/hosts/mail_client/mail_client_windows.h"
#include "platform/ui/ui_focus.h"
#include "platform/ui/ui_help.h"
#include "platform/ui/ui_property_sheet.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::com::ComPtr;
using namespace platform::hosts::mail_client;

// The ids have the same numbers as the stored modes, which lets the tests compare a checked id
// with a CompressionMode value directly; the click on kOptionsNone, for example, is stored as 203.
constexpr int kModeRadios[] = {kOptionsZip, kOptionsExe, kOptionsNone, kOptionsSmart};

// Adds a MAPI session and a mail store to the common fixture, because the page reads properties of
// the store that the host's callback hands out.
class OptionsPageTest : public ClientUiTest {
protected:
  // The order matters: MAPI has to be initialized and the server has to know the user before the
  // mailbox can be opened.
  void SetUp() override {
    ClientUiTest::SetUp();
    MAPIInitialize(nullptr);
    stored_mail::buildServerWithUsers({"alice"});
    mailbox_.emplace("alice");
  }
  void TearDown() override {
    // The mailbox holds MAPI objects, so it is let go before MAPIUninitialize. A plain member
    // would live until the fixture's destructor, which is too late.
    mailbox_.reset();
    MAPIUninitialize();
    ClientUiTest::TearDown();
  }

  // Plays the host: the extension gets its version, session and store from this object. Each call
  // makes a new one on the same mailbox.
  ComPtr<IExchExtCallback> callback() {
    CallbackSetup setup;
    // The low part, 8217, is the same build that ends the version string below, so both ways of
    // asking agree.
    setup.buildVersion = EECBGV_BUILDVERSION_MAJOR | 8217;
    setup.clientVersion = "11.0.0.8217";
    setup.session = mailbox_->session;
    setup.store = mailbox_->store;
    return platform::com::makeObject<MailClientCallback, IExchExtCallback>(std::move(setup));
  }

  // The extension's page on a sheet of its own (or first of two, with a blank page
  // after it): `act` gets the sheet and the page.
  // Returns PropertySheetA's answer (1 OK, 0 Cancel), -2 when no page was given.
  INT_PTR runPage(bool smartValid, const std::function<void(HWND sheet, HWND page)> &act,
                  bool withOtherPage = false) {
    ExtensionHolder extension;
    makeExtension(extension, smartValid);
    ComPtr<IExchExtPropertySheets> sheets;
    EXPECT_EQ(extension.object->QueryInterface(IID_IExchExtPropertySheets, sheets.putVoid()), S_OK);
    PROPSHEETPAGEA pages[2]{};
    PROPSHEETPAGEA &page = pages[0];
    // Deliberately not a possible answer, so a GetPages that leaves the count alone is noticed.
    ULONG count = 7;
    ComPtr<IExchExtCallback> cb = callback();
    EXPECT_EQ(sheets->GetPages(cb.get(), EEPS_TOOLSOPTIONS, &page, &count), S_OK);
    if (count != 1)
      return -2;
    // The page refers to this template by pointer, so it has to live until PropertySheetA returns.
    platform::ui::DialogTemplate blank;
    blank.title = "Other";
    blank.cx = 100;
    blank.cy = 50;
    // Filled in on each run; the page count in the header decides whether the sheet sees it.
    pages[1].dwSize = sizeof pages[1];
    pages[1].dwFlags = PSP_DLGINDIRECT;
    pages[1].pResource = &blank;
    pages[1].pfnDlgProc = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; };
    PROPSHEETHEADERA header{sizeof header, PSH_DEFAULT,        nullptr, nullptr, "Options",
                            withOtherPage ? 2u : 1u, 0, pages};
    // Has to be set up before PropertySheetA, which is modal and returns only once the sheet has
    // been closed. For the same reason `act` must end by closing the sheet.
    driver().whenDialogShows([&](HWND sheet) {
      HWND shown = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
      act(sheet, shown);
    });
    INT_PTR result = PropertySheetA(&header);
    // Only after the sheet is gone, as the page is in use until then. The count is 1 even with two
    // pages, since the second did not come from the extension.
    sheets->FreePages(&page, EEPS_TOOLSOPTIONS, 1);
    return result;
  }

  std::optional<stored_mail::Mailbox> mailbox_;
};

// Checked in two ways: the page count after Install in a given context, then GetPages itself.
// InhibitToolsOptions refuses the page even on the right sheet.
TEST_F(OptionsPageTest, OnlyTheToolsOptionsSheetOfThePropertySheetContextGetsThePage) {
  struct Case {
    ULONG context;
    ULONG flags;
    int inhibitToolsOptions;
    ULONG pages;
  } cases[] = {
      {EECONTEXT_PROPERTYSHEETS, EEPS_TOOLSOPTIONS, 0, 1},
      {EECONTEXT_PROPERTYSHEETS, EEPS_TOOLSOPTIONS, 1, 0},
      {EECONTEXT_PROPERTYSHEETS, EEPS_MESSAGE, 0, 0},
      {EECONTEXT_PROPERTYSHEETS, EEPS_FOLDER, 0, 0},
      {EECONTEXT_SESSION, EEPS_TOOLSOPTIONS, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.context << " " << c.flags << " " << c.inhibitToolsOptions);
    setUser("InhibitToolsOptions", c.inhibitToolsOptions);
    SetStartupDecision(StartupDecision::Enabled);
    ExtensionHolder extension;
    makeExtension(extension, true);
    ComPtr<IExchExtCallback> cb = callback();
    // S_OK is expected in rows without a page too: a context the page does not belong to is no
    // error, and the refusal shows only in the page count.
    ASSERT_EQ(extension.object->Install(cb.get(), c.context, 0), S_OK);
    ComPtr<IExchExtPropertySheets> sheets;
    ASSERT_EQ(extension.object->QueryInterface(IID_IExchExtPropertySheets, sheets.putVoid()), S_OK);
    EXPECT_EQ(sheets->GetMaxPageCount(c.flags), c.pages);
  }
  // Any other sheet, and the instance that does not act, get no page and S_OK.
  ExtensionHolder first, second;
  makeExtension(first, true);
  second.object = static_cast<CmdExtension *>(ExchEntryPoint1());
  for (CmdExtension *object : {first.object, second.object}) {
    ComPtr<IExchExtPropertySheets> sheets;
    ASSERT_EQ(object->QueryInterface(IID_IExchExtPropertySheets, sheets.putVoid()), S_OK);
    PROPSHEETPAGEA page{};
    // Starts at 9 so that the 0 below must have been written by GetPages.
    ULONG count = 9;
    // Each object has just one reason to be refused: the acting one is asked for the wrong sheet,
    // the idle one for the right sheet.
    ULONG flags = object == first.object ? EEPS_MESSAGE : EEPS_TOOLSOPTIONS;
    ComPtr<IExchExtCallback> cb = callback();
    EXPECT_EQ(sheets->GetPages(cb.get(), flags, &page, &count), S_OK);
    EXPECT_EQ(count, 0u);
  }
}

// For example, mode 202 with AllowUseExe 0 shows zip checked, hides the exe choice and already has
// 201 stored while the sheet is open. Mode 204 without a smart configuration stays checked and
// stored, though its button is greyed.
TEST_F(OptionsPageTest, TheFirstActivationShowsTheStoredChoicesAndGreysWhatIsInhibited) {
  struct Case {
    const char *name;
    int allowExe, mode, decompress, batch;
    bool smartValid;
    int inhibitOptions, inhibitDecOnDel, inhibitBatch;
    int checked; // 0: none
    // modesEnabled is read from the zip button. Smart has its own column because it is greyed both
    // when the options are inhibited and when it is not configured.
    bool exeShown, smartEnabled, modesEnabled, decompressEnabled, batchEnabled;
    int storedMode; // CompressionMode once the page is shown
  } cases[] = {
      {"all open", 1, 202, 1, 1, true, 0, 0, 0, 202, true, true, true, true, true, 202},
      {"no exe: a stored exe becomes zip at once", 0, 202, 0, 0, true, 0, 0, 0, 201, false, true,
       true, true, true, 201},
      {"smart without configuration", 1, 204, 0, 1, false, 0, 0, 0, 204, true, false, true, true,
       true, 204},
      {"options inhibited", 1, 203, 1, 0, true, 1, 0, 0, 203, true, false, false, false, true,
       203},
      {"decompress inhibited", 0, 201, 1, 1, true, 0, 1, 0, 201, false, true, true, false, true,
       201},
      {"batch inhibited", 0, 201, 0, 1, true, 0, 0, 1, 201, false, true, true, true, false, 201},
      {"a mode no choice stands for", 1, 209, 0, 0, true, 0, 0, 0, 0, true, true, true, true, true,
       209},
  };
  // Each row sets all the settings it depends on, so nothing is left over from the row before.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    setUser("AllowUseExe", c.allowExe);
    setUser("CompressionMode", c.mode);
    setUser("DecompressOnDelivery", c.decompress);
    setUser("BatchCompression", c.batch);
    setUser("InhibitOptions", c.inhibitOptions);
    setUser("InhibitDecOnDel", c.inhibitDecOnDel);
    setUser("InhibitBatchCompression", c.inhibitBatch);
    // The controls exist only while the sheet is open, so their state is copied out in the
    // callback and compared after the sheet has closed.
    struct Seen {
      std::string title, version;
      int checked = 0;
      bool exeShown = false, smartEnabled = false, zipEnabled = false, decompressEnabled = false;
      bool batchEnabled = false, decompressChecked = false, batchChecked = false;
      int storedMode = 0;
    } seen;
    INT_PTR result = runPage(c.smartValid, [&](HWND sheet, HWND page) {
      seen.title = driver().text(page);
      seen.version = driver().text(GetDlgItem(page, kOptionsVersion));
      // Leaves 0 when no button is checked, which is what the row with mode 209 expects.
      for (int id : kModeRadios)
        if (driver().isChecked(GetDlgItem(page, id)))
          seen.checked = id;
      seen.exeShown = driver().isVisible(GetDlgItem(page, kOptionsExe));
      seen.smartEnabled = driver().isEnabled(GetDlgItem(page, kOptionsSmart));
      seen.zipEnabled = driver().isEnabled(GetDlgItem(page, kOptionsZip));
      seen.decompressEnabled = driver().isEnabled(GetDlgItem(page, kOptionsDecompressOnDelivery));
      seen.decompressChecked = driver().isChecked(GetDlgItem(page, kOptionsDecompressOnDelivery));
      seen.batchEnabled = driver().isEnabled(GetDlgItem(page, kOptionsBatchCompression));
      seen.batchChecked = driver().isChecked(GetDlgItem(page, kOptionsBatchCompression));
      // Read before Cancel is clicked, so it shows what activating the page wrote by itself.
      seen.storedMode = userValue("CompressionMode");
      driver().click(GetDlgItem(sheet, IDCANCEL));
    });
    // Besides Cancel's answer this rules out -2, the case in which the callback never ran and the
    // values in `seen` would mean nothing.
    ASSERT_EQ(result, 0);
    EXPECT_EQ(seen.title, "Plim Compression");
    EXPECT_EQ(seen.version, GetClientExtApp().GetProductVersion());
    EXPECT_EQ(seen.checked, c.checked);
    EXPECT_EQ(seen.exeShown, c.exeShown);
    EXPECT_EQ(seen.smartEnabled, c.smartEnabled);
    EXPECT_EQ(seen.zipEnabled, c.modesEnabled);
    EXPECT_EQ(seen.decompressEnabled, c.decompressEnabled);
    // The check mark follows the stored value even where the box is greyed, as in the row with
    // decompress inhibited.
    EXPECT_EQ(seen.decompressChecked, c.decompress != 0);
    EXPECT_EQ(seen.batchEnabled, c.batchEnabled);
    EXPECT_EQ(seen.batchChecked, c.batch != 0);
    // Showing the page wrote the correction, if any, before anything was applied;
    // Cancel then writes nothing.
    EXPECT_EQ(seen.storedMode, c.storedMode);
    EXPECT_EQ(userValue("CompressionMode"), c.storedMode);
    EXPECT_EQ(userValue("DecompressOnDelivery"), c.decompress);
    EXPECT_EQ(userValue("BatchCompression"), c.batch);
  }
  EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(OptionsPageTest, LeavingThePageWritesEveryChoiceIntoTheUserSection) {
  // How the sheet ends: Cancel on the page, OK, or another tab and then Cancel.
  struct Case {
    const char *name;
    // Selecting the second page makes the sheet leave the extension's page, and that is enough for
    // the write.
    bool otherTab;
    int button;
    INT_PTR result;
    // Independent of the sheet's result: in the third row Cancel answers 0, yet the choices were
    // already written when the tab changed.
    bool written;
  } cases[] = {
      {"Cancel", false, IDCANCEL, 0, false},
      {"OK", false, IDOK, 1, true},
      {"another tab, then Cancel", true, IDCANCEL, 0, true},
  };
  // Decompress-on-delivery comes from the central file: leaving the page copies it too.
  ASSERT_TRUE(ProfileWriteInt(kPushedSettingsSection, "DecompressOnDelivery", 1));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    setUser("AllowUseExe", 1);
    setUser("CompressionMode", 201);
    // Differs from both the old mode 201 and the new mode 203, so a reset of the temporary mode
    // cannot be mistaken for a value left alone.
    setUser("TempCompressionMode", 204);
    setUser("BatchCompression", 1);
    // The row before may have written this value. Without it in the user section, the page has to
    // take the pushed 1, and a later 1 there must come from leaving the page.
    DeleteClientValue(kUserSettingsSection, "DecompressOnDelivery");
    // The recorded boxes pile up over the rows, so only the growth within a row is compared.
    size_t boxesBefore = boxes_.boxes().size();
    bool decompressShown = false;
    INT_PTR result = runPage(
        true,
        [&](HWND sheet, HWND page) {
          decompressShown = driver().isChecked(GetDlgItem(page, kOptionsDecompressOnDelivery));
          driver().click(GetDlgItem(page, kOptionsNone));
          driver().click(GetDlgItem(page, kOptionsBatchCompression));
          if (c.otherTab)
            SendMessageA(sheet, PSM_SETCURSEL, 1, 0);
          driver().click(GetDlgItem(sheet, c.button));
        },
        c.otherTab);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(decompressShown);
    EXPECT_EQ(userValue("CompressionMode"), c.written ? 203 : 201);
    EXPECT_EQ(userValue("BatchCompression"), c.written ? 0 : 1);
    EXPECT_EQ(userValue("TempCompressionMode"), c.written ? 203 : 204); // reset to the mode
    // -1 is what userValue gives for a value that is not there, so Cancel must not have created
    // it.
    EXPECT_EQ(userValue("DecompressOnDelivery"), c.written ? 1 : -1);
    // Leaving the page told the user once that the Tools menu follows at restart.
    ASSERT_EQ(boxes_.boxes().size(), boxesBefore + (c.written ? 1 : 0));
    if (c.written) {
      EXPECT_EQ(boxes_.boxes().back().text,
                "The Batch Compression option on the Tools menu won't change until you restart "
                "your mail client");
    }
  }
}

// From a stored 0 the steps go: click to 1, first notice; no click, still one; click back to 0,
// second notice; click to 1, third. The comparison is with the state at the last Apply, not with
// the state when the sheet opened.
TEST_F(OptionsPageTest, TheRestartNoticeFollowsEachChangeOfTheBatchBoxSinceTheLastLeaving) {
  setUser("BatchCompression", 0);
  // Each step: the box is clicked (or not) and the page left by Apply.
  struct Step {
    bool click;
    size_t notices; // so far
  } steps[] = {{true, 1}, {false, 1}, {true, 2}, {true, 3}};
  std::vector<size_t> seen;
  runPage(true, [&](HWND sheet, HWND page) {
    for (const auto &s : steps) {
      if (s.click)
        driver().click(GetDlgItem(page, kOptionsBatchCompression));
      // Marks the page as changed so that Apply is enabled, which matters for the step without a
      // click.
      SendMessageA(sheet, PSM_CHANGED, reinterpret_cast<WPARAM>(page), 0);
      driver().click(GetDlgItem(sheet, ID_APPLY_NOW));
      seen.push_back(boxes_.boxes().size());
    }
    // Closes the sheet. What the Applies wrote stays, as the check of the stored value after the
    // loop shows.
    driver().click(GetDlgItem(sheet, IDCANCEL));
  });
  // Must hold before the loop indexes `steps`; it also fails if the sheet never came up.
  ASSERT_EQ(seen.size(), std::size(steps));
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], steps[i].notices) << i;
  EXPECT_EQ(userValue("BatchCompression"), 1); // the last Apply's state
}

TEST_F(OptionsPageTest, APageLeftWithNoneOfTheFirstThreeChoicesCheckedWritesSmartMode) {
  // A stored mode no choice stands for: the page is left at once, open or greyed.
  for (int inhibitOptions : {0, 1}) {
    SCOPED_TRACE(inhibitOptions);
    // Set again in each round, because leaving the page replaced it with 204 in the round before.
    setUser("CompressionMode", 209);
    setUser("InhibitOptions", inhibitOptions);
    // Stays at -1 if the callback never runs, so the 0 expected below proves that the buttons were
    // really looked at.
    int checked = -1;
    INT_PTR result = runPage(true, [&](HWND sheet, HWND page) {
      checked = 0;
      for (int id : kModeRadios)
        checked += driver().isChecked(GetDlgItem(page, id)) ? 1 : 0;
      driver().click(GetDlgItem(sheet, IDOK));
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(checked, 0);
    // Smart mode is the fallback when zip, exe and none are all unchecked, although the smart
    // button is not checked either. It is written even when the choices are greyed.
    EXPECT_EQ(userValue("CompressionMode"), 204);
  }
  EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(OptionsPageTest, HelpOpensTheIndexTopicAndLeavingThePageClosesIt) {
  RecordingHelp help;
  // The launcher is process-wide and points at a local object, so it is reset below before `help`
  // goes out of scope.
  platform::ui::setHelpLauncher(&help);
  int closedBeforeLeaving = -1;
  runPage(true, [&](HWND sheet, HWND) {
    driver().click(GetDlgItem(sheet, IDHELP));
    // Copied while the sheet is still open, which separates closing on leaving the page from
    // closing right after the launch.
    closedBeforeLeaving = help.closed;
    driver().click(GetDlgItem(sheet, IDOK));
  });
  platform::ui::setHelpLauncher(nullptr);
  ASSERT_EQ(help.opened.size(), 1u);
  EXPECT_EQ(help.opened[0], platform::ui::helpTopicPath(GetClientExtApp().m_helpFile, "index.htm"));
  EXPECT_EQ(closedBeforeLeaving, 0);
  EXPECT_EQ(help.closed, 1);
}

// With tracing at level 4 the page's reading of the store's properties is written out,
// each property by its published name.
TEST_F(OptionsPageTest, TheStoresPropertiesAreReadThroughTheTracingArray) {
  std::string traced = machine_->root() + "/options.log";
  SetTraceMode("flushed", 4, traced.c_str());
  EXPECT_EQ(runPage(true, [&](HWND sheet, HWND) { driver().click(GetDlgItem(sheet, IDOK)); }), 1);
  // Tracing is process-wide: it is switched off before the file is read, and so that later tests
  // do not write to it.
  SetTraceMode("none", 3, "");
  std::ifstream in(traced);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The property lines are matched only up to where the value starts, so the test does not depend
  // on the store's actual support mask or record key.
  for (const char *line : {", GETTING 2 properties", "MAPI:Get was successful",
                           "MAPI:Prop 0 tag ' PR_STORE_SUPPORT_MASK ' type LONG value ",
                           "MAPI:Prop 1 tag ' PR_RECORD_KEY ' type BIN value '"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Goes the whole way through a host: the extension is registered with it, loaded when the windows
// open, and its page is reached by the menu command instead of by direct calls to GetPages.
TEST_F(OptionsPageTest, TheHostsOptionsCommandShowsThePageAndOkWritesTheChoice) {
  setUser("CompressionMode", 201);
  setUser("AllowUseExe", 0);
  std::ostringstream report;
  MailClientHost host(HostOptions{}, report);
  LoadedExtension linked;
  linked.entry.valueName = "Plim Compression";
  linked.create = &ExchEntryPoint;
  host.addLinkedExtension(linked);
  MailClientWindows alice(host, "alice", machine_->root());
  ASSERT_EQ(alice.open(), S_OK) << report.str();
  std::string tab;
  // Set up before the command is clicked, since the click does not come back until the sheet has
  // closed.
  driver().whenDialogShows([&](HWND sheet) {
    HWND page = reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    tab = driver().text(page);
    driver().click(GetDlgItem(page, kOptionsNone));
    driver().click(GetDlgItem(sheet, IDOK));
  });
  ASSERT_TRUE(driver().click(alice.mainWindow(), kMailOptions));
  // Also proves that the callback ran; without a sheet `tab` would still be empty.
  EXPECT_EQ(tab, "Plim Compression");
  EXPECT_EQ(userValue("CompressionMode"), 203);
  // The host's own report shows that it installed the extension, which the other tests do by hand
  // or leave out.
  EXPECT_NE(report.str().find("install Plim Compression context 12: S_OK"), std::string::npos)
      << report.str();
}

} // namespace
