// gateway/config/snapin/tests/CInboundSmart_test.cpp - the smart-rules dialogs from the pages

#include "gateway/config/snapin/tests/snapin_test_support.h"

#include "gateway/config/snapin/CInboundSmart.h"
#include "gateway/config/snapin/NewSmart.h"

#include <functional>

namespace {

using snapintest::kInboundPage;
using snapintest::kOutboundPage;
using snapintest::SnapinTest;

// Opens the smart-rules dialog from the inbound or outbound page, works it as a user would and
// compares the stored nodes afterwards. inDialog opens a sheet and runs a test's steps while the
// dialog is up; within them rule() fills in the nested rule dialog and lines() reads the list.
// Since the steps run inside a click, the nodes are checked after inDialog returns. The stamp
// starts at "1000", so a changed stamp means that something was saved.
class SmartRulesTest : public SnapinTest {
protected:
  void SetUp() override {
    SnapinTest::SetUp();
    machine_.setNode(kNodeUSN, "1000");
  }
  // Opens the smart rules of a direction from its page, runs `act` in the dialog.
  void inDialog(int pageIndex, int button, const std::function<void(HWND)> &act) {
    HWND sheet = openSheet();
    HWND page = this->page(sheet, pageIndex);
    // Set by the handler, so a click that opens no dialog fails the test instead of skipping its
    // checks.
    bool shown = false;
    driver().whenDialogShows([&](HWND dialog) {
      shown = true;
      act(dialog);
    });
    ASSERT_TRUE(driver().click(page, button));
    EXPECT_TRUE(shown);
  }
  std::vector<std::string> lines(HWND dialog) {
    std::vector<std::string> texts;
    HWND list = GetDlgItem(dialog, IDC_SMART_RULES);
    for (int i = 0; i < SendMessageA(list, LB_GETCOUNT, 0, 0); ++i) {
      // LB_GETTEXT takes no buffer size, so a line in these tests has to stay below 256
      // characters.
      char text[256] = {};
      SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
      texts.emplace_back(text);
    }
    return texts;
  }
  // The rule dialog from `button`: the text typed over what it shows, the action chosen.
  void rule(HWND dialog, int button, const std::string &address, int action) {
    // Prepared before the click below, which does not return while the rule dialog is open.
    driver().whenDialogShows([&](HWND ruleDialog) {
      driver().retype(GetDlgItem(ruleDialog, IDC_RULE_TEXT), address);
      driver().select(GetDlgItem(ruleDialog, IDC_RULE_ACTION), action);
      driver().click(ruleDialog, IDOK);
    });
    driver().click(dialog, button);
  }
  bool enabled(HWND dialog, int id) { return driver().isEnabled(GetDlgItem(dialog, id)); }
};

// Covers loading, adding and saving. A rule is stored as one action letter with the address right
// behind it: "cuser1" shows as "user1 - Compress".
TEST_F(SmartRulesTest, StoredRulesShowAndOkSavesTheKnownOnesWithTheNewOne) {
  // The x in "xbad.org" is no action letter, so that rule is not listed and is missing from what
  // OK saves.
  machine_.setNode(kNodeRulesInbound, "cuser1,dpartner.net,xbad.org");
  inDialog(kInboundPage, IDC_INBOUND_SMART, [&](HWND dialog) {
    EXPECT_EQ(driver().text(dialog), "Inbound Smart Rules");
    EXPECT_EQ(lines(dialog), (std::vector<std::string>{"user1 - Compress",
                                                       "partner.net - Decompress"}));
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_SMART_RULES, LB_GETCURSEL, 0, 0), 0);
    // Action 2 is "No action", stored as n. The hyphen inside the address must not be taken for
    // the " - " before the action word.
    rule(dialog, IDC_SMART_NEW, "new-host.example.org", 2);
    EXPECT_EQ(lines(dialog).back(), "new-host.example.org - No action");
    driver().click(dialog, IDOK);
  });
  EXPECT_EQ(machine_.node(kNodeRulesInbound), "cuser1,dpartner.net,nnew-host.example.org");
  EXPECT_NE(machine_.node(kNodeUSN), "1000");
  EXPECT_EQ(machine_.node(kNodeDefaultModeInbound), "n") << "unchanged, not written";
  EXPECT_EQ(machine_.node(kNodeRulesOutbound), "") << "the other direction";
}

// Checks that a stored value which differs only in case counts as unchanged and is not rewritten.
TEST_F(SmartRulesTest, LettersAreReadWithoutCaseAndOnlyChangesAreWritten) {
  machine_.setNode(kNodeDefaultModeOutbound, "C");
  machine_.setNode(kNodeMixedModeOutbound, "d");
  machine_.setNode(kNodeRulesOutbound, "cUser@Example.com");
  inDialog(kOutboundPage, IDC_OUTBOUND_SMART, [&](HWND dialog) {
    EXPECT_EQ(driver().text(dialog), "Outbound Smart Rules");
    EXPECT_EQ(driver().text(GetDlgItem(dialog, IDC_SMART_DEFAULT)), "Compress") << "'C'";
    EXPECT_EQ(driver().text(GetDlgItem(dialog, IDC_SMART_MIXED)), "Decompress");
    // Action 0 is Compress, as before, so only the case of the address differs. The list shows the
    // new spelling while the node keeps the old one.
    rule(dialog, IDC_SMART_EDIT, "user@example.COM", 0);
    EXPECT_EQ(lines(dialog), std::vector<std::string>{"user@example.COM - Compress"});
    driver().click(dialog, IDOK);
  });
  EXPECT_EQ(machine_.node(kNodeDefaultModeOutbound), "C");
  EXPECT_EQ(machine_.node(kNodeRulesOutbound), "cUser@Example.com") << "a change of case only";
  EXPECT_EQ(machine_.node(kNodeUSN), "1000") << "nothing written, no stamp";

  // A second round with one real change: only the mixed mode is written, and the default mode
  // keeps its capital C.
  inDialog(kOutboundPage, IDC_OUTBOUND_SMART, [&](HWND dialog) {
    driver().select(GetDlgItem(dialog, IDC_SMART_MIXED), 2);
    driver().click(dialog, IDOK);
  });
  EXPECT_EQ(machine_.node(kNodeMixedModeOutbound), "n");
  EXPECT_EQ(machine_.node(kNodeDefaultModeOutbound), "C");
  EXPECT_NE(machine_.node(kNodeUSN), "1000");
}

// Follows three rules, here called a, b and c, through each button and reads the final order from
// the node.
TEST_F(SmartRulesTest, TheOrderFollowsNewEditDeleteUpAndDown) {
  machine_.setNode(kNodeRulesInbound, "ca.com,db.com,nc.com");
  inDialog(kInboundPage, IDC_INBOUND_SMART, [&](HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_SMART_RULES);
    EXPECT_FALSE(enabled(dialog, IDC_SMART_UP)) << "the first line selected";
    EXPECT_TRUE(enabled(dialog, IDC_SMART_DOWN));
    driver().select(list, 1);
    EXPECT_TRUE(enabled(dialog, IDC_SMART_UP));
    EXPECT_TRUE(enabled(dialog, IDC_SMART_DOWN));
    // The list goes from a, b, c to a, c, b, and the selection moves along with b.
    driver().click(dialog, IDC_SMART_DOWN); // b to the end, still selected
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 2);
    EXPECT_FALSE(enabled(dialog, IDC_SMART_DOWN));
    driver().select(list, 0);
    // Turns a into "a-1.com" with action 1, Decompress, at the same place in the list.
    rule(dialog, IDC_SMART_EDIT, "a-1.com", 1);
    // Down gives c, a-1, b and the first Up gives a-1, c, b. The second Up finds the line already
    // at the top and changes nothing.
    driver().click(dialog, IDC_SMART_DOWN);
    driver().click(dialog, IDC_SMART_UP);
    driver().click(dialog, IDC_SMART_UP);
    // The new rule goes to the end: a-1, c, b, d.
    rule(dialog, IDC_SMART_NEW, "d.com", 0);
    driver().select(list, 1);
    driver().click(dialog, IDC_SMART_DELETE);
    EXPECT_FALSE(enabled(dialog, IDC_SMART_DELETE)) << "nothing selected";
    EXPECT_FALSE(enabled(dialog, IDC_SMART_EDIT));
    driver().click(dialog, IDOK);
  });
  // The first letter of each entry is its action: d with "a-1.com", d with "b.com", c with
  // "d.com".
  EXPECT_EQ(machine_.node(kNodeRulesInbound), "da-1.com,db.com,cd.com");
}

// Provokes the three refusals in turn and checks that the list and the stamp stay as they were.
TEST_F(SmartRulesTest, RulesAreRefusedTwiceEmptyOrWithAComma) {
  machine_.setNode(kNodeRulesInbound, "cpartner.net");
  inDialog(kInboundPage, IDC_INBOUND_SMART, [&](HWND dialog) {
    // One answer for each box expected below; they are set before the first box can come up.
    driver().answerMessageBoxes({IDOK, IDOK, IDOK});
    // Differs from the stored partner.net only in case, so it is refused as a duplicate.
    rule(dialog, IDC_SMART_NEW, "PARTNER.net", 0);
    // Does not use rule(), because this dialog has to stay open over two refused OKs and be left
    // by Cancel.
    driver().whenDialogShows([&](HWND ruleDialog) {
      HWND edit = GetDlgItem(ruleDialog, IDC_RULE_TEXT);
      driver().click(ruleDialog, IDOK); // empty
      driver().paste(edit, "one.com, two.com");
      EXPECT_EQ(driver().text(edit), "one.com,two.com") << "the pasted space is taken out";
      driver().click(ruleDialog, IDOK); // a comma
      EXPECT_TRUE(IsWindowVisible(ruleDialog));
      driver().click(ruleDialog, IDCANCEL);
    });
    driver().click(dialog, IDC_SMART_NEW);
    EXPECT_EQ(lines(dialog), std::vector<std::string>{"partner.net - Compress"});
    driver().click(dialog, IDCANCEL);
  });
  auto boxes = driver().messageBoxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, kRuleAlreadyExists);
  EXPECT_EQ(boxes[1].text, kRuleAddressMissing);
  EXPECT_EQ(boxes[2].text, kRuleCommaRefused);
  EXPECT_EQ(machine_.node(kNodeUSN), "1000") << "Cancel writes nothing";
}

} // namespace
