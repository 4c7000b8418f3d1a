// admin/tests/ExchangeStore_test.cpp - choosing mail users in the address book's dialog
//
// The admin's session is alice's on MapiFixture's organisation (alice, bob, svc) with
// bobby added, so that "Bo" fits two users; the dialog is the platform's, driven on real
// widgets. An outside address typed in the dialog comes back as an SMTP entry, which
// gives the address-type tests an entry of another type.

#include "admin/ExchangeStore.h"

#include "common/tests/mapi_fixture.h"

#include "platform/mapi/address_ui.h"
#include "platform/mapi/dialogs/address_dialog.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using platform::mapi::IDC_ADDRESS_LIST;
using platform::mapi::IDC_ADDRESS_NAME;
using platform::mapi::IDC_ADDRESS_REMOVE;
using platform::mapi::IDC_ADDRESS_WELL;
using platform::mapi::IDC_ADDRESS_WELL_BUTTON;
using platform::mapi::IDC_ADDRESS_WELLS_TITLE;

// Both notices are compared whole with the message box texts, the code in brackets included.
// 80040700 is MAPI's MAPI_E_AMBIGUOUS_RECIP, for a name that fits several entries.
constexpr const char* kAmbiguousNotice =
    "Warning : one or more of set of names could not be resolved as an address (80040700)";
// 8004010f is MAPI_E_NOT_FOUND, for a name that fits no entry.
constexpr const char* kNotFoundNotice =
    "Warning : one or more of set of names could not be found as an address (8004010f)";

// Logs a store in as alice and drives the address dialog the store opens. The pick and typeName
// helpers are public because the lambdas in the case table reach them through a reference to this
// class, and a test's own derived class may not use protected members that way.
class ChooseFromAddressBookTest : public MapiFixture {
protected:
  static void SetUpTestSuite() {
    // The 0 keeps a platform already set in the environment. The variable has to be there before
    // the GUI starts, because Qt reads it when its application object is made.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(platform::ui::startGui());
  }
  void SetUp() override {
    MapiFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // set-up would go on with an incomplete organisation.
    if (HasFatalFailure())
      return;
    // With Bobby Brown beside Bob Baker, "Bo" is ambiguous, while "bobb" still fits one user.
    platform::mapi::UserLayout bobby;
    bobby.alias = "bobby";
    bobby.displayName = "Bobby Brown";
    ASSERT_EQ(builder_->addUser(bobby), S_OK);
    ASSERT_TRUE(store_.Login("alice", true, true, true, true));
    // The tests take ready-made entries from this book to fill the list they hand to the store.
    // AB_NO_DIALOG keeps the opening itself from showing any dialog.
    ASSERT_EQ(store_.Session()->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book_.put()), S_OK);
    driver_ = std::make_unique<platform::ui::TestDriver>(3000);
    // The message boxes and the address dialog are installed for the process and not for this
    // object, so TearDown has to take both out again, or they would stay for later tests.
    platform::ui::installQtUserInterface();
    platform::mapi::installAddressDialog();
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    platform::win::setThreadHasUser(false);
    platform::mapi::setAddressUserInterface(nullptr);
    platform::win::setUserInterface(nullptr);
    // TearDown also runs when SetUp stopped at a failed ASSERT, and then there may be no driver
    // yet.
    if (driver_) {
      driver_->processEvents();
      // The text after << is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    }
    driver_.reset();
    book_.reset();
    store_.Logoff();
    MapiFixture::TearDown();
  }

public:
  // Picks the book's entry of that name into the well.
  void pick(HWND dialog, const std::string& name) {
    HWND list = GetDlgItem(dialog, IDC_ADDRESS_LIST);
    // The row is looked up by name, so the order of the book's list does not matter to the tests.
    EXPECT_TRUE(views_.selectListItem(list, views_.listRowOf(list, name))) << name;
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_WELL_BUTTON));
  }
  void typeName(HWND dialog, const std::string& name) {
    EXPECT_TRUE(driver_->type(GetDlgItem(dialog, IDC_ADDRESS_NAME), name));
    // The button puts the text into the well as it was typed. The name is resolved only when the
    // dialog is closed with OK, which is how "Bo" can be seen unresolved in a well.
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_WELL_BUTTON));
  }

protected:
  std::vector<std::string> boxTexts() const { return driver_->messageBoxTexts(); }
  // Keeps the order of the list and any repeated names, so a comparison checks both.
  static std::vector<std::string> names(const ExtendedUserIdArray& list) {
    std::vector<std::string> out;
    for (const auto& user : list)
      out.push_back(user->GetName());
    return out;
  }

  ExchangeStore store_;
  platform::com::ComPtr<IAddrBook> book_;
  std::unique_ptr<platform::ui::TestDriver> driver_;
  platform::ui::ViewTestDriver views_;
};

// Each case opens the dialog on a list holding svc, swaps that entry for the case's picks and
// presses OK. The store then filters what came back, tells the user what it refused and replaces
// the list with the rest.
TEST_F(ChooseFromAddressBookTest, TheRequiredTypeAndDuplicatesDecideWhatIsTaken) {
  using Drive = std::function<void(ChooseFromAddressBookTest&, HWND)>;
  struct Case {
    const char* what;
    // The address type an entry must have. A leading "!" turns the test round, and null accepts
    // every type. Case does not count: "!ex" refuses the same entries that "EX" takes.
    const char* type;
    BOOL refuseDuplicates;
    Drive drive;
    // 1 when entries were taken and 0 when the filter left none. The "MS" case gives 0 although
    // the user pressed OK, so 0 does not by itself mean a cancelled dialog.
    int result;
    std::vector<std::string> taken;
    // In the order shown. An entry of the wrong type gets a notice each time it occurs, but a
    // repeated address is reported once however often it comes back.
    std::vector<std::string> notices;
  };
  // Five entries go into the well. "EX" keeps four and reports one, "!ex" keeps one and reports
  // four, and refusing duplicates drops the second and third Alice with a single notice, which
  // leaves three.
  auto aliceTwiceBobAndOutside = [](ChooseFromAddressBookTest& t, HWND dialog) {
    t.pick(dialog, "Alice Able");
    t.pick(dialog, "Alice Able");
    t.pick(dialog, "Alice Able");
    t.pick(dialog, "Bob Baker");
    t.typeName(dialog, "someone@outside.test");
  };
  const Case cases[] = {
      {"Exchange mailboxes only", "EX", FALSE, aliceTwiceBobAndOutside, 1,
       {"Alice Able", "Alice Able", "Alice Able", "Bob Baker"},
       {"Address 'someone@outside.test' is not a Microsoft Exchange user mailbox"}},
      {"anything but Exchange mailboxes", "!ex", FALSE, aliceTwiceBobAndOutside, 1,
       {"someone@outside.test"},
       {"The address must not be a Microsoft Exchange user mailbox",
        "The address must not be a Microsoft Exchange user mailbox",
        "The address must not be a Microsoft Exchange user mailbox",
        "The address must not be a Microsoft Exchange user mailbox"}},
      {"duplicates refused, told once", nullptr, TRUE, aliceTwiceBobAndOutside, 1,
       {"Alice Able", "Bob Baker", "someone@outside.test"},
       {"More than one occurrence of the address 'Alice Able'"}},
      {"mail mailboxes only", "MS", FALSE,
       [](ChooseFromAddressBookTest& t, HWND dialog) { t.pick(dialog, "Bob Baker"); }, 0, {},
       {"Address 'Bob Baker' is not a Microsoft Mail user mailbox"}},
      {"another type", "SMTP", TRUE,
       [](ChooseFromAddressBookTest& t, HWND dialog) {
         t.pick(dialog, "Bob Baker");
         t.typeName(dialog, "someone@outside.test");
       },
       1, {"someone@outside.test"}, {"Address 'Bob Baker' is not of the appropriate address type"}},
  };
  // The cases show 1 + 4 + 1 + 1 + 1 = 8 notices, so a new case with notices needs this number
  // raised.
  driver_->answerMessageBoxes(std::vector<int>(8, IDOK)); // each notice is read and closed
  for (const Case& c : cases) {
    ExtendedUserIdArray list;
    list.push_back(entryOf(book_.get(), "svc")); // replaced by the choice
    std::vector<std::string> shown;
    // Set before the call below, which returns only after the dialog has closed. For the same
    // reason the lambda may hold the loop's locals by reference.
    driver_->whenDialogShows([&](HWND dialog) {
      shown = {driver_->text(dialog), driver_->text(GetDlgItem(dialog, IDC_ADDRESS_WELLS_TITLE)),
               driver_->text(GetDlgItem(dialog, IDC_ADDRESS_WELL_BUTTON))};
      // The list's entry is in the well: taken out, then the case's choice.
      EXPECT_TRUE(views_.selectListItem(GetDlgItem(dialog, IDC_ADDRESS_WELL), 0));
      EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_REMOVE));
      c.drive(*this, dialog);
      EXPECT_TRUE(driver_->click(dialog, IDOK));
    });
    // The driver's record of boxes runs on through all cases, so each case compares only what was
    // added after this count. The second case starts at 1 and compares the four boxes that follow.
    size_t boxesBefore = driver_->messageBoxes().size();
    // Starts as TRUE, so that FALSE afterwards shows the call has written it.
    BOOL cancelled = TRUE;
    int result = store_.ChooseFromAddressBook(nullptr, list, "Choose mailboxes", "Selected Mailboxes",
                                              "Add", c.type, c.refuseDuplicates, &cancelled);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_FALSE(cancelled) << c.what;
    EXPECT_EQ(names(list), c.taken) << c.what;
    EXPECT_EQ(shown, (std::vector<std::string>{"Choose mailboxes", "Selected Mailboxes", "Add"}))
        << c.what;
    auto texts = boxTexts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<long>(boxesBefore), texts.end()),
              c.notices)
        << c.what;
    // The typed outside address must have an entry id too, like the users picked from the book.
    for (const auto& user : list)
      EXPECT_GT(user->GetEntryId().GetSize(), 0u) << c.what;
  }
}

// The dialog comes back until every name in the well resolves. "Bo" brings the ambiguous notice,
// "Zed" the not found notice, and "bobb" ends it, so there are three showings and two message
// boxes.
TEST_F(ChooseFromAddressBookTest, NamesThatFitSeveralOrNoUsersShowTheDialogAgain) {
  ExtendedUserIdArray list;
  list.push_back(std::make_unique<ExtendedUserId>("alice", ExchangeEntryId())); // resolved first
  std::vector<std::string> firstWell, secondWell;
  auto wellTexts = [&](HWND dialog) { return views_.listTexts(GetDlgItem(dialog, IDC_ADDRESS_WELL)); };
  driver_->answerMessageBoxes({IDOK, IDOK});
  // The three handlers are used up in the order given, one for each showing of the dialog.
  driver_->whenDialogShows([&](HWND dialog) {
    firstWell = wellTexts(dialog);
    typeName(dialog, "Bo");
    EXPECT_TRUE(driver_->click(dialog, IDOK));
  });
  driver_->whenDialogShows([&](HWND dialog) {
    secondWell = wellTexts(dialog);
    // Row 0 is Alice, already resolved, and row 1 is the name that failed. It has to be removed
    // first, or it would fail again beside the new one.
    EXPECT_TRUE(views_.selectListItem(GetDlgItem(dialog, IDC_ADDRESS_WELL), 1));
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_REMOVE));
    typeName(dialog, "Zed");
    EXPECT_TRUE(driver_->click(dialog, IDOK));
  });
  driver_->whenDialogShows([&](HWND dialog) {
    EXPECT_TRUE(views_.selectListItem(GetDlgItem(dialog, IDC_ADDRESS_WELL), 1));
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_REMOVE));
    typeName(dialog, "bobb");
    EXPECT_TRUE(driver_->click(dialog, IDOK));
  });
  BOOL cancelled = TRUE;
  EXPECT_EQ(store_.ChooseFromAddressBook(nullptr, list, "Choose users", "Selected users", "Add",
                                         "EX", TRUE, &cancelled),
            1);
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(firstWell, (std::vector<std::string>{"Alice Able"})) << "the list resolved before";
  EXPECT_EQ(secondWell, (std::vector<std::string>{"Alice Able", "Bo"}));
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{kAmbiguousNotice, kNotFoundNotice}));
  // Alice went in under her alias and comes out under the display name the address book gave her.
  EXPECT_EQ(names(list), (std::vector<std::string>{"Alice Able", "Bobby Brown"}));
}

TEST_F(ChooseFromAddressBookTest, CancellingOrNoSessionLeavesTheListAsItWas) {
  ExtendedUserIdArray list;
  list.push_back(entryOf(book_.get(), "bob"));
  driver_->whenDialogShows([&](HWND dialog) {
    // A pick is made before Cancel so that there is a change to throw away.
    pick(dialog, "Alice Able");
    EXPECT_TRUE(driver_->click(dialog, IDCANCEL));
  });
  BOOL cancelled = FALSE;
  EXPECT_EQ(store_.ChooseFromAddressBook(nullptr, list, "Choose", "Selected", "Add", "EX", TRUE,
                                         &cancelled),
            0);
  EXPECT_TRUE(cancelled);
  // The entry still has the name "bob" and not "Bob Baker", so the list was left alone and not
  // filled again from the dialog.
  EXPECT_EQ(names(list), (std::vector<std::string>{"bob"}));

  store_.Logoff();
  cancelled = FALSE;
  EXPECT_EQ(store_.ChooseFromAddressBook(nullptr, list, "Choose", "Selected", "Add", "EX", TRUE,
                                         &cancelled),
            0);
  // Without a session the result is 0 as well, but the flag stays FALSE, which lets a caller tell
  // this from a cancelled dialog.
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(names(list), (std::vector<std::string>{"bob"}));
  // The trace line is the only report of the missing session, as no message box is shown.
  EXPECT_NE(newTrace().find("ES:ChooseFromAddressBook Not logged in"), std::string::npos);
  EXPECT_TRUE(driver_->messageBoxes().empty());
}

} // namespace
