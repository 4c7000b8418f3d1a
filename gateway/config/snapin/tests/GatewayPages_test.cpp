// gateway/config/snapin/tests/GatewayPages_test.cpp - the pages as an administrator uses them

#include "gateway/config/snapin/tests/snapin_test_support.h"

#include "gateway/config/snapin/EditDomain.h"
#include "gateway/config/snapin/GatewayDirectionPage.h"
#include "gateway/config/snapin/GatewayMainPage.h"
#include "gateway/config/snapin/GatewayStatisticsPage.h"

#include "platform/ui/ui_help.h"
#include "platform/ui/ui_test_file_chooser.h"

#include <filesystem>
#include <fstream>

namespace {

using snapintest::kInboundPage;
using snapintest::kMainPage;
using snapintest::kOutboundPage;
using snapintest::kStatisticsPage;
using snapintest::SnapinTest;

// Drives the sheet as a user would and then compares three things: what the controls show, which
// message boxes came up and what the machine's nodes hold. The node read by stamp() tells whether
// a save wrote anything, since it starts at "1000" and changes with a save. Answers to message
// boxes and actions for dialogs are queued before the click that brings them up. Nodes change when
// Apply is clicked, so tests look at the page first and at the machine afterwards.
class PagesTest : public SnapinTest {
protected:
  void SetUp() override {
    SnapinTest::SetUp();
    // Set after the base fixture has bound the server, so the test starts from this value whatever
    // the binding left there.
    machine_.setNode(kNodeUSN, "1000");
  }
  std::string stamp() { return machine_.node(kNodeUSN); }
  std::vector<std::string> domains(HWND main) {
    std::vector<std::string> texts;
    // The texts come from the list box itself, in the order shown. LB_GETTEXT is given no buffer
    // size, so a test's domains must stay shorter than 256 characters.
    HWND list = GetDlgItem(main, IDC_DOMAIN_LIST);
    for (int i = 0; i < SendMessageA(list, LB_GETCOUNT, 0, 0); ++i) {
      char text[256] = {};
      SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
      texts.emplace_back(text);
    }
    return texts;
  }
  // Runs the domain dialog from `button` with `typed` (retyped over what it shows), OK.
  void domainDialog(HWND main, int button, const std::string &typed, bool paste = false) {
    // Registered before the click below, because the dialog runs while that click is still being
    // handled and needs something to fill it in and close it.
    driver().whenDialogShows([&](HWND dialog) {
      HWND edit = GetDlgItem(dialog, IDC_DOMAIN_TEXT);
      if (paste) {
        // Pasted text reaches the edit in one piece, unlike keystrokes. The box is emptied first
        // so that the paste replaces the shown domain instead of adding to it.
        driver().retype(edit, "");
        driver().paste(edit, typed);
      } else {
        driver().retype(edit, typed);
      }
      EXPECT_TRUE(driver().click(dialog, IDOK)) << "OK enabled for '" << typed << "'";
    });
    ASSERT_TRUE(driver().click(main, button));
  }
};

TEST_F(PagesTest, DomainsAreAddedEditedAndRemovedOnceEach) {
  machine_.setNode(kNodeInternalDomains, "example.com,partner.net");
  HWND sheet = openSheet();
  HWND main = page(sheet, kMainPage);
  HWND list = GetDlgItem(main, IDC_DOMAIN_LIST);
  // No domain is selected when the sheet opens, so there is nothing for Edit or Remove to act on.
  EXPECT_FALSE(driver().isEnabled(GetDlgItem(main, IDC_DOMAIN_EDIT)));
  EXPECT_FALSE(driver().isEnabled(GetDlgItem(main, IDC_DOMAIN_REMOVE)));

  driver().answerMessageBoxes({IDOK});
  // The duplicate check ignores case: "EXAMPLE.com" meets "example.com", one box appears and the
  // list stays at two domains.
  domainDialog(main, IDC_DOMAIN_ADD, "EXAMPLE.com");
  ASSERT_EQ(driver().messageBoxes().size(), 1u);
  EXPECT_EQ(driver().messageBoxes()[0].text, kDomainAlreadyListed);
  EXPECT_EQ(domains(main), (std::vector<std::string>{"example.com", "partner.net"}));

  // With partner.net selected at index 1, the new domain takes index 1 and partner.net moves to 2,
  // which is the index selected for the edit that follows.
  ASSERT_TRUE(driver().select(list, 1));
  EXPECT_TRUE(driver().isEnabled(GetDlgItem(main, IDC_DOMAIN_EDIT)));
  domainDialog(main, IDC_DOMAIN_ADD, "*.example.org");
  EXPECT_EQ(domains(main), (std::vector<std::string>{"example.com", "*.example.org", "partner.net"}))
      << "inserted before the selected domain";

  ASSERT_TRUE(driver().select(list, 2));
  domainDialog(main, IDC_DOMAIN_EDIT, "Partner.NET");
  EXPECT_EQ(domains(main), (std::vector<std::string>{"example.com", "*.example.org", "Partner.NET"}))
      << "a domain edited into another case of itself is no duplicate";
  // Still the one box from the refused duplicate, so neither the insertion nor the edit raised
  // another.
  EXPECT_EQ(driver().messageBoxes().size(), 1u);

  ASSERT_TRUE(driver().select(list, 0));
  ASSERT_TRUE(driver().click(main, IDC_DOMAIN_REMOVE));
  EXPECT_EQ(domains(main), (std::vector<std::string>{"*.example.org", "Partner.NET"}));
  EXPECT_FALSE(driver().isEnabled(GetDlgItem(main, IDC_DOMAIN_REMOVE)))
      << "nothing is selected after a removal";
  EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), LB_ERR);

  EXPECT_EQ(machine_.node(kNodeInternalDomains), "example.com,partner.net") << "not yet applied";
  ASSERT_TRUE(apply(sheet));
  EXPECT_EQ(machine_.node(kNodeInternalDomains), "*.example.org,Partner.NET");
  std::string first = stamp();
  EXPECT_NE(first, "1000");
  EXPECT_FALSE(driver().isEnabled(GetDlgItem(sheet, ID_APPLY_NOW)));
  // Marks the page as changed without any edit behind it, which enables Apply again. The save then
  // runs and has to find for itself that the list equals what is stored.
  SendMessageA(sheet, PSM_CHANGED, reinterpret_cast<WPARAM>(main), 0);
  ASSERT_TRUE(apply(sheet));
  EXPECT_EQ(stamp(), first) << "a second Apply without a change writes no stamp";
}

TEST_F(PagesTest, TheDomainDialogTakesNoSpacesAndNoCommas) {
  HWND sheet = openSheet();
  HWND main = page(sheet, kMainPage);
  domainDialog(main, IDC_DOMAIN_ADD, "a b");
  domainDialog(main, IDC_DOMAIN_ADD, " pasted .example .com ", true);
  EXPECT_EQ(domains(main), (std::vector<std::string>{"pasted.example.com", "ab"}))
      << "each added before the selected one, the one added last";

  driver().answerMessageBoxes({IDOK});
  driver().whenDialogShows([&](HWND dialog) {
    // The edit accepts a comma and the refusal comes at OK. The node joins domains with commas, so
    // "one.com,two.com" stored as one domain would read back as two.
    driver().type(GetDlgItem(dialog, IDC_DOMAIN_TEXT), "one.com,two.com");
    driver().click(dialog, IDOK);
    EXPECT_TRUE(IsWindowVisible(dialog)) << "refused, still open";
    // The refusal leaves the dialog open, so it must be cancelled here for the click on Add to
    // finish.
    driver().click(dialog, IDCANCEL);
  });
  ASSERT_TRUE(driver().click(main, IDC_DOMAIN_ADD));
  ASSERT_EQ(driver().messageBoxes().size(), 1u);
  EXPECT_EQ(driver().messageBoxes()[0].text, kDomainCommaRefused);
  EXPECT_EQ(domains(main).size(), 2u);

  driver().whenDialogShows([&](HWND dialog) {
    EXPECT_FALSE(driver().isEnabled(GetDlgItem(dialog, IDOK))) << "empty";
    driver().type(GetDlgItem(dialog, IDC_DOMAIN_TEXT), " ");
    EXPECT_FALSE(driver().isEnabled(GetDlgItem(dialog, IDOK))) << "a space alone is taken out";
    driver().click(dialog, IDCANCEL);
  });
  ASSERT_TRUE(driver().click(main, IDC_DOMAIN_ADD));
}

TEST_F(PagesTest, ExtensionsAreFilteredAsTypedOrPastedAndCleanedWhenSaved) {
  HWND sheet = openSheet();
  HWND inbound = page(sheet, kInboundPage);
  HWND edit = GetDlgItem(inbound, IDC_INBOUND_EXTENSIONS);
  // The cases build on one another and their order matters: the box starts with "zip" and each
  // text goes on at the end. The last paste loses its seven forbidden characters and adds "cdefg"
  // to "zipdocx,ab".
  struct Case {
    const char *typed;
    bool paste;
    const char *shown;
  } cases[] = {
      {"doc.", false, "zipdoc"},
      {"*x", false, "zipdocx"},
      {",a b", false, "zipdocx,ab"},
      {"<c|d>?\"e:f\\g/", true, "zipdocx,abcdefg"},
  };
  for (const Case &c : cases) {
    c.paste ? driver().paste(edit, c.typed) : driver().type(edit, c.typed);
    EXPECT_EQ(driver().text(edit), c.shown) << c.typed;
  }
  driver().retype(edit, "");
  // The doubled comma makes an empty entry, which must not reach the node. The capitals of XLS are
  // kept, as cleaning does not change case.
  driver().paste(edit, " doc ,XLS,,zip");
  ASSERT_TRUE(apply(sheet));
  EXPECT_EQ(machine_.node(kNodeExtensionsInbound), "doc,XLS,zip");
  EXPECT_EQ(driver().text(edit), "doc,XLS,zip") << "the page shows what it saved";
  EXPECT_EQ(machine_.node(kNodeExtensionsOutbound), "zip") << "the other page's node";
}

TEST_F(PagesTest, TheProcessingComboWritesOnlyOneOrZero) {
  HWND sheet = openSheet();
  HWND outbound = page(sheet, kOutboundPage);
  HWND combo = GetDlgItem(outbound, IDC_OUTBOUND_COMBO);
  EXPECT_EQ(driver().text(combo), "No");
  // The index is also the value saved: entry 0 is No and is stored as "0", entry 1 is stored as
  // "1".
  ASSERT_TRUE(driver().select(combo, 1));
  ASSERT_TRUE(apply(sheet));
  EXPECT_EQ(machine_.node(kNodeProcessingOutbound), "1");
  std::string afterYes = stamp();
  EXPECT_NE(afterYes, "1000");
  EXPECT_EQ(machine_.node(kNodeExtensionsOutbound), "zip") << "nothing else written";
  EXPECT_EQ(machine_.node(kNodeMinSizeOutbound), "1");

  ASSERT_TRUE(driver().select(combo, 0));
  ASSERT_TRUE(apply(sheet));
  EXPECT_EQ(machine_.node(kNodeProcessingOutbound), "0");
  // Compared as numbers, because as text "999" would sort above "1000". The stamp has to grow even
  // when both saves fall within the same second, so a clock counting whole seconds would not be
  // enough by itself.
  EXPECT_GT(std::stoll(stamp()), std::stoll(afterYes)) << "two saves in one second differ";
}

TEST_F(PagesTest, ASizeMustBeANumber) {
  HWND sheet = openSheet();
  HWND inbound = page(sheet, kInboundPage);
  HWND size = GetDlgItem(inbound, IDC_INBOUND_SIZE);
  // The box starts with "1"; the x is dropped and the 7 goes after it, which gives "17".
  driver().type(size, "x7");
  EXPECT_EQ(driver().text(size), "17") << "digits only, as typed";
  driver().retype(size, "");
  driver().answerMessageBoxes({IDOK});
  // A true result from apply means that the button could be clicked, not that anything was saved.
  // Here the empty size is refused and both the node and the stamp stay as they were.
  ASSERT_TRUE(apply(sheet));
  ASSERT_EQ(driver().messageBoxes().size(), 1u);
  EXPECT_EQ(driver().messageBoxes()[0].text, kSizeRefused);
  EXPECT_EQ(machine_.node(kNodeMinSizeInbound), "1") << "nothing saved";
  EXPECT_EQ(stamp(), "1000");
  driver().type(size, "64");
  ASSERT_TRUE(apply(sheet)) << "still changed: Apply is enabled";
  EXPECT_EQ(machine_.node(kNodeMinSizeInbound), "64");
}

TEST_F(PagesTest, ASaveToAMissingNodeIsReportedAndKeptOnThePage) {
  // Removed before the sheet opens, so the page has to come up without its node, and the trouble
  // is reported at the save.
  machine_.deleteNode(kNodeInternalDomains);
  HWND sheet = openSheet();
  HWND main = page(sheet, kMainPage);
  domainDialog(main, IDC_DOMAIN_ADD, "example.com");
  driver().answerMessageBoxes({IDOK});
  ASSERT_TRUE(apply(sheet));
  ASSERT_EQ(driver().messageBoxes().size(), 1u);
  EXPECT_NE(driver().messageBoxes()[0].text.find(kNodeInternalDomains), std::string::npos)
      << driver().messageBoxes()[0].text;
  EXPECT_EQ(stamp(), "1000") << "no stamp for a save that wrote nothing";
  EXPECT_TRUE(driver().isEnabled(GetDlgItem(sheet, ID_APPLY_NOW))) << "the page stays changed";
  // Once the node exists again, a second Apply saves the domain without it being typed again,
  // which shows that the failed save did not clear the page's list.
  machine_.setNode(kNodeInternalDomains, "");
  ASSERT_TRUE(apply(sheet));
  EXPECT_EQ(machine_.node(kNodeInternalDomains), "example.com");
  EXPECT_NE(stamp(), "1000");
}

// Stands in for the help viewer: it keeps the paths in the order asked for and reports success, so
// the test can compare topics without opening a viewer.
class RecordingHelp final : public platform::ui::HelpLauncher {
public:
  // The name in parentheses keeps the system-code check from taking this for a raw call.
  bool(open)(const std::string &path) override {
    opened.push_back(path);
    return true;
  }
  std::vector<std::string> opened;
};

TEST_F(PagesTest, HelpOpensEachPagesTopic) {
  RecordingHelp help;
  platform::ui::setHelpLauncher(&help);
  HWND sheet = openSheet();
  // Each page is shown before Help is clicked, because the button belongs to the sheet and the
  // topic follows the page in front.
  for (int index : {kMainPage, kInboundPage, kOutboundPage}) {
    page(sheet, index);
    ASSERT_TRUE(driver().click(sheet, IDHELP));
  }
  platform::ui::setHelpLauncher(nullptr);
  ASSERT_EQ(help.opened.size(), 3u);
  // The help file is expected beside the module, so the path is built from the module's folder and
  // not from the test's working directory.
  std::string folder = std::filesystem::path(PNGATESNAP_MODULE).parent_path().string();
  EXPECT_EQ(help.opened[0],
            platform::ui::helpTopicPath(folder + "/PlimGateway.chm",
                                        "identifyinginternalandexternaldomains.htm"));
  // The inbound and outbound pages share one topic, while the main page has its own.
  EXPECT_EQ(help.opened[1], help.opened[2]);
  EXPECT_NE(help.opened[1].find("choosingothercompressionrules.htm"), std::string::npos);
}

TEST_F(PagesTest, StatisticsAreExportedOnlyForThisMachineAndAfterAQuestion) {
  setShowStatistics(1);
  HWND sheet = openSheet();
  HWND statistics = page(sheet, kStatisticsPage);
  auto file = std::filesystem::path(machine_.root()) / "Statistics.csv";
  // The file must exist beforehand, or choosing it would raise no question about replacing it. The
  // temporary stream closes at the end of this statement, so the text is on disk before the
  // chooser opens.
  std::ofstream(file) << "kept\n";
  std::string path = file.string();
  driver().answerMessageBoxes({IDNO});
  driver().whenDialogShows([&](HWND chooser) {
    EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, path));
    // After No, a chooser comes up again. This inner action, queued while the first one is being
    // handled, cancels it so that the click can finish.
    driver().whenDialogShows([](HWND again) { platform::ui::cancelChooser(again); });
  });
  ASSERT_TRUE(driver().click(statistics, IDC_STATISTICS_BUTTON));
  std::string line;
  std::ifstream kept(file);
  std::getline(kept, line);
  EXPECT_EQ(line, "kept") << "No to the question keeps the file";

  driver().answerMessageBoxes({IDYES});
  driver().whenDialogShows(
      [&](HWND chooser) { EXPECT_TRUE(platform::ui::typeChooserFileName(chooser, path)); });
  ASSERT_TRUE(driver().click(statistics, IDC_STATISTICS_BUTTON));
  std::ifstream written(file);
  std::getline(written, line);
  // rfind with position 0 can match at the start alone, so this is a prefix test: the old "kept"
  // line is gone and the heading of the export stands in its place.
  EXPECT_EQ(line.rfind("Date,", 0), 0u) << line;

  // The page goes by the machine name it shows, so writing another name there is enough to have
  // the export refused with a box naming that machine.
  SetDlgItemTextA(statistics, IDC_PAGE_MACHINE, "OTHERBOX");
  driver().answerMessageBoxes({IDOK});
  // The two questions answered above may already be in the list of boxes, so the refusal is
  // counted from here rather than from zero.
  size_t before = driver().messageBoxes().size();
  ASSERT_TRUE(driver().click(statistics, IDC_STATISTICS_BUTTON));
  ASSERT_EQ(driver().messageBoxes().size(), before + 1);
  EXPECT_NE(driver().messageBoxes().back().text.find("OTHERBOX"), std::string::npos);
}

} // namespace
