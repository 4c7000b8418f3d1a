// platform/mapi/dialogs/tests/address_dialog_test.cpp - IAddrBook::Address with its dialog, driven as a user
//
// The organisation of OrgFixture (alice, bob, carol, svc, the outside user dave, the list
// "team") and bobby, so that "Bo" fits two entries. Each test calls IAddrBook::Address
// of a logged-on session with the installed dialog and drives the real widgets.

#include "platform/mapi/dialogs/address_dialog.h"

#include "platform/mapi/tests/mapi_test_support.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace platform::mapi {
namespace {

using testing::OrgFixture;

// One entry of an answered list, as its properties read.
struct Chosen {
  std::string name;
  // Stays -1 when the entry carries no PR_RECIPIENT_TYPE, so a missing type cannot pass for one of
  // the wells, whose types start at MAPI_TO.
  LONG recipientType = -1;
  bool hasEntryId = false;
  std::string addressType;
  std::string address;
};

// The tests share list_: giveList fills it, address passes it to the dialog and takes the answer
// in its place, chosen reads it and TearDown frees it. A second call of address in one test
// therefore starts from what the first one left.
class AddressDialogTest : public OrgFixture {
protected:
  static void SetUpTestSuite() {
    // This must come before startGui, because Qt reads the variable when it picks its platform
    // plugin. The last argument 0 keeps a value already set in the environment, so a run on a real
    // display stays possible.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ASSERT_TRUE(ui::startGui());
  }
  void SetUp() override {
    OrgFixture::SetUp();
    // An ASSERT that fails in the base SetUp only returns from that function. Without this check
    // the lines below would go on with an organisation that may be half built.
    if (HasFatalFailure())
      return;
    UserLayout bobby;
    bobby.alias = "bobby";
    bobby.displayName = "Bobby Brown";
    ASSERT_EQ(builder_->addUser(bobby), S_OK);
    session_ = logon("alice");
    ASSERT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, book_.put()), S_OK);
    // The thread gets a driver, the widget user interface, the address dialog and a user, in that
    // order. The refusal test takes away the user or the dialog for single cases and puts them
    // back.
    driver_ = std::make_unique<ui::TestDriver>(3000);
    ui::installQtUserInterface();
    installAddressDialog();
    win::setThreadHasUser(true);
  }
  // GoogleTest runs this after a failed SetUp too, so driver_ may still be null here. What SetUp
  // installed is taken out first, then the objects go in the reverse of the order in which they
  // were made, book before session, before the base class ends the organisation.
  void TearDown() override {
    win::setThreadHasUser(false);
    setAddressUserInterface(nullptr);
    win::setUserInterface(nullptr);
    FreePadrlist(list_);
    list_ = nullptr;
    if (driver_) {
      driver_->processEvents();
      // The streamed front() is evaluated only when the expectation fails, which is when
      // failures() has at least one element.
      EXPECT_TRUE(driver_->failures().empty()) << driver_->failures().front();
    }
    driver_.reset();
    book_.reset();
    session_.reset();
    OrgFixture::TearDown();
  }

  // Address with `wells` well titles (recipient types MAPI_TO, MAPI_CC, ...), `drive`
  // acting in the dialog.
  HRESULT address(std::vector<const char*> wells, ULONG flags, ULONG focus,
                  const std::function<void(HWND)>& drive, HWND owner = nullptr) {
    std::vector<LPSTR> titles;
    for (const char* title : wells)
      titles.push_back(const_cast<LPSTR>(title));
    std::vector<ULONG> types;
    // Well i gets the type MAPI_TO + i: {"To", "Cc"} gives MAPI_TO (1) and MAPI_CC (2), and three
    // wells end at MAPI_BCC (3). A fourth well gets 4, which is no longer one of the three
    // recipient types.
    for (size_t i = 0; i < wells.size(); ++i)
      types.push_back(static_cast<ULONG>(MAPI_TO + i));
    ADRPARM params{};
    params.ulFlags = flags;
    params.lpszCaption = const_cast<LPSTR>("Pick people");
    params.lpszNewEntryTitle = const_cast<LPSTR>("New entry");
    params.lpszDestWellsTitle = const_cast<LPSTR>("Chosen people");
    params.cDestFields = static_cast<ULONG>(wells.size());
    params.nDestFieldFocus = focus;
    // With no wells both arrays are passed as null instead of the unspecified data() of an empty
    // vector.
    params.lppszDestTitles = titles.empty() ? nullptr : titles.data();
    params.lpulDestComps = types.empty() ? nullptr : types.data();
    ULONG_PTR ui = reinterpret_cast<ULONG_PTR>(owner);
    // The callback has to be registered before Address, because a modal dialog keeps that call
    // from returning until the dialog ends. Refusal cases pass no callback and register nothing.
    if (drive)
      driver_->whenDialogShows(drive);
    // list_ goes in as the given list, or null, and holds the answered list on return. titles and
    // types live in this frame, so their pointers in params are good only during the call.
    return book_->Address(&ui, &params, &list_);
  }

  // The list given in: display names with recipient types; an alias after a '|' in the
  // name gives the entry that user's entry id.
  void giveList(std::vector<std::pair<std::string, ULONG>> entries) {
    // This block holds only the ADRLIST with its entries. Each entry's property array is a
    // separate allocation below, since FreePadrlist frees every rgPropVals by itself before the
    // list.
    ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(entries.size())),
                                 reinterpret_cast<void**>(&list_)),
              S_OK);
    // The count grows as each entry is begun, and the entry is zeroed before its array is
    // allocated. If an ASSERT leaves this function halfway, TearDown finds only entries that were
    // begun.
    list_->cEntries = 0;
    for (const auto& [given, type] : entries) {
      // "Bob|bob" splits into the name "Bob" and the alias "bob". For "Carol Cole" find returns
      // npos, so substr takes the whole text and the alias stays empty.
      std::string name = given.substr(0, given.find('|'));
      std::string alias = given.find('|') == std::string::npos ? "" : given.substr(given.find('|') + 1);
      ADRENTRY& entry = list_->aEntries[list_->cEntries++];
      entry = {};
      // There is room for three properties, but the third, the entry id, counts only with an
      // alias. cValues is 2 without one and 3 with one, so an unfilled slot is not read.
      ASSERT_EQ(MAPIAllocateBuffer(3 * sizeof(SPropValue), reinterpret_cast<void**>(&entry.rgPropVals)),
                S_OK);
      entry.cValues = 2;
      if (!alias.empty()) {
        ULONG size = 0;
        LPENTRYID id = nullptr;
        ASSERT_EQ(HrCreateDirEntryIdEx(book_.get(), const_cast<LPSTR>(builder_->userDn(alias).c_str()),
                                       &size, &id),
                  S_OK);
        // The id comes in a buffer of its own. It is copied into memory chained to the property
        // array, so that freeing the array frees the copy, and the original is released at once.
        void* copy = nullptr;
        ASSERT_EQ(MAPIAllocateMore(size, entry.rgPropVals, &copy), S_OK);
        std::memcpy(copy, id, size);
        MAPIFreeBuffer(id);
        entry.rgPropVals[2].ulPropTag = PR_ENTRYID;
        entry.rgPropVals[2].Value.bin.cb = size;
        entry.rgPropVals[2].Value.bin.lpb = static_cast<LPBYTE>(copy);
        entry.cValues = 3;
      }
      entry.rgPropVals[0].ulPropTag = PR_DISPLAY_NAME;
      // The size includes the terminator, which the copy below takes along through the + 1 on its
      // end pointer. The text is chained to the property array like the entry id.
      ASSERT_EQ(MAPIAllocateMore(static_cast<ULONG>(name.size() + 1), entry.rgPropVals,
                                 reinterpret_cast<void**>(&entry.rgPropVals[0].Value.lpszA)),
                S_OK);
      std::copy(name.c_str(), name.c_str() + name.size() + 1, entry.rgPropVals[0].Value.lpszA);
      entry.rgPropVals[1].ulPropTag = PR_RECIPIENT_TYPE;
      entry.rgPropVals[1].Value.l = static_cast<LONG>(type);
    }
  }

  std::vector<Chosen> chosen() const {
    std::vector<Chosen> out;
    // A null list_ gives an empty result, so a test may call this whether or not a list was
    // answered.
    for (ULONG i = 0; list_ && i < list_->cEntries; ++i) {
      Chosen entry;
      const ADRENTRY& given = list_->aEntries[i];
      for (ULONG j = 0; j < given.cValues; ++j) {
        const SPropValue& v = given.rgPropVals[j];
        // The cases compare whole tags, type included. A property present only as an error value
        // has another tag, falls to default and leaves its field at the initial value.
        switch (v.ulPropTag) {
        case PR_DISPLAY_NAME: entry.name = v.Value.lpszA; break;
        case PR_RECIPIENT_TYPE: entry.recipientType = v.Value.l; break;
        case PR_ENTRYID: entry.hasEntryId = v.Value.bin.cb > 0; break;
        case PR_ADDRTYPE: entry.addressType = v.Value.lpszA; break;
        case PR_EMAIL_ADDRESS: entry.address = v.Value.lpszA; break;
        default: break;
        }
      }
      out.push_back(entry);
    }
    return out;
  }

  static std::vector<std::string> names(const std::vector<Chosen>& entries) {
    std::vector<std::string> out;
    for (const Chosen& entry : entries)
      out.push_back(entry.name);
    return out;
  }

  com::ComPtr<IMAPISession> session_;
  com::ComPtr<IAddrBook> book_;
  std::unique_ptr<ui::TestDriver> driver_;
  ui::ViewTestDriver views_;
  // MAPI memory owned by the fixture. Address may replace it during a test, so a pointer kept from
  // before the call need not be valid afterwards.
  LPADRLIST list_ = nullptr;
};

TEST_F(AddressDialogTest, PickedTypedAndGivenEntriesComeBackByWellAndRemovedOnesDoNot) {
  // An ASSERT inside giveList only ends giveList. The wrapper ends the test as well, before a
  // half-made list reaches the dialog.
  ASSERT_NO_FATAL_FAILURE(
      giveList({{"Carol Cole", MAPI_TO}, {"Someone Typed", MAPI_CC}, {"Bob|bob", MAPI_BCC}}));
  std::vector<std::string> book, kinds, shownWells, caption;
  // The focus index 1 makes Cc the well that a double click fills. The strings are copied out
  // inside the callback because the widgets are there only while the dialog is open.
  HRESULT hr = address({"To", "Cc"}, DIALOG_MODAL, 1, [&](HWND dialog) {
    caption = {driver_->text(dialog), driver_->text(GetDlgItem(dialog, IDC_ADDRESS_WELLS_TITLE)),
               driver_->text(GetDlgItem(dialog, IDC_ADDRESS_WELL_BUTTON + 1))};
    HWND list = GetDlgItem(dialog, IDC_ADDRESS_LIST);
    book = views_.listTexts(list);
    kinds = views_.listTexts(list, 1);
    // bob picked into To; dave double-clicked into the focused well (Cc); a typed name.
    EXPECT_TRUE(views_.selectListItem(list, views_.listRowOf(list, "Bob Baker")));
    // Checks in the callback are EXPECT, not ASSERT: an ASSERT would return before the click on
    // IDOK and leave the modal dialog waiting. Well i has the button IDC_ADDRESS_WELL_BUTTON + i,
    // so this one is To.
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_WELL_BUTTON));
    EXPECT_TRUE(views_.doubleClickListItem(list, views_.listRowOf(list, "Dave Outside")));
    // The surrounding blanks are there on purpose: the well and the answered list are expected to
    // show "nobody known" without them.
    EXPECT_TRUE(driver_->type(GetDlgItem(dialog, IDC_ADDRESS_NAME), "  nobody known  "));
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_WELL_BUTTON));
    EXPECT_EQ(driver_->text(GetDlgItem(dialog, IDC_ADDRESS_NAME)), "") << "a typed name moves";
    // The typed name given in goes again.
    HWND cc = GetDlgItem(dialog, IDC_ADDRESS_WELL + 1);
    EXPECT_TRUE(views_.selectListItem(cc, views_.listRowOf(cc, "Someone Typed")));
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_REMOVE));
    shownWells = views_.listTexts(GetDlgItem(dialog, IDC_ADDRESS_WELL));
    for (const std::string& name : views_.listTexts(cc))
      shownWells.push_back("cc:" + name);
    EXPECT_TRUE(driver_->click(dialog, IDOK));
  });
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(caption, (std::vector<std::string>{"Pick people", "Chosen people", "Cc"}));
  // "Bob Baker" stands before "Bobby Brown" because after the common "Bob" a blank sorts before a
  // 'b'.
  EXPECT_EQ(book, (std::vector<std::string>{"Alice Able", "Bob Baker", "Bobby Brown", "Carol Cole",
                                            "Dave Outside", "Service Account", "The Team"}))
      << "sorted by name";
  // kinds is the second column of the same rows as book, so index 4 is Dave Outside and index 6 is
  // The Team.
  EXPECT_EQ(kinds[4], "Outside address");
  EXPECT_EQ(kinds[6], "Distribution list");
  // Given entries stand before those added in the dialog. Bob was given as MAPI_BCC (3), while the
  // wells cover only types 1 and 2, and so he appears in To.
  EXPECT_EQ(shownWells, (std::vector<std::string>{"Carol Cole", "Bob", "Bob Baker", "nobody known",
                                                  "cc:Dave Outside"}))
      << "an entry of a type no well has goes to the first";
  auto entries = chosen();
  ASSERT_EQ(names(entries), (std::vector<std::string>{"Carol Cole", "Bob", "Bob Baker",
                                                      "nobody known", "Dave Outside"}));
  // An entry given by its id alone comes back with the book's address.
  EXPECT_EQ(entries[1].addressType, "EX");
  EXPECT_EQ(entries[1].address, builder_->userDn("bob"));
  // Dropping the given Bob shifts the rest: 0 is Carol Cole, 1 the picked Bob Baker, 2 the typed
  // name and 3 Dave Outside. The checks below use these new places.
  entries.erase(entries.begin() + 1);
  EXPECT_FALSE(entries[0].hasEntryId) << "a given name without an id stays to be resolved";
  EXPECT_TRUE(entries[1].hasEntryId);
  EXPECT_EQ(entries[1].addressType, "EX");
  EXPECT_EQ(entries[1].address, builder_->userDn("bob"));
  // The flags had no AB_RESOLVE, so a typed name comes back with neither an entry id nor an
  // address type.
  EXPECT_FALSE(entries[2].hasEntryId);
  EXPECT_EQ(entries[2].addressType, "");
  EXPECT_EQ((std::vector<LONG>{entries[0].recipientType, entries[1].recipientType,
                               entries[2].recipientType, entries[3].recipientType}),
            (std::vector<LONG>{MAPI_TO, MAPI_TO, MAPI_TO, MAPI_CC}));
  // What was chosen resolves through the book as it stands.
  EXPECT_EQ(book_->ResolveName(0, 0, nullptr, list_), MAPI_E_NOT_FOUND) << "nobody known";
}

TEST_F(AddressDialogTest, TheShowChoiceListsOneKindOfEntry) {
  struct Case {
    int choice;
    std::vector<std::string> rows;
  };
  // Choice 1 has to stay last, because the pick after the loop works on the list that the last
  // choice leaves showing.
  const Case cases[] = {
      {2, {"The Team"}},
      {4, {"Dave Outside"}},
      {1, {"Alice Able", "Bob Baker", "Bobby Brown", "Carol Cole", "Service Account"}},
  };
  std::vector<std::vector<std::string>> seen;
  HRESULT hr = address({"Add"}, DIALOG_MODAL, 0, [&](HWND dialog) {
    for (const Case& c : cases) {
      EXPECT_TRUE(driver_->select(GetDlgItem(dialog, IDC_ADDRESS_SHOW), c.choice));
      seen.push_back(views_.listTexts(GetDlgItem(dialog, IDC_ADDRESS_LIST)));
    }
    // A pick in a filtered list is the entry shown, not the row's place in the book.
    HWND list = GetDlgItem(dialog, IDC_ADDRESS_LIST);
    // With choice 1 showing, row 4 is Service Account. In the unfiltered book row 4 is Dave
    // Outside, so using the row number as a place in the book would return the wrong entry.
    EXPECT_TRUE(views_.selectListItem(list, 4));
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_WELL_BUTTON));
    EXPECT_TRUE(driver_->click(dialog, IDOK));
  });
  // The comparison below reads seen[i] for each case, and seen is filled only if the dialog really
  // ran.
  ASSERT_EQ(hr, S_OK);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(seen[i], cases[i].rows) << "choice " << cases[i].choice;
  EXPECT_EQ(names(chosen()), (std::vector<std::string>{"Service Account"}));
}

TEST_F(AddressDialogTest, CancellingLeavesTheListAsItWas) {
  ASSERT_NO_FATAL_FAILURE(giveList({{"Carol Cole", MAPI_TO}}));
  // The pointer is kept to show that a cancelled call neither frees nor reallocates the caller's
  // list, beyond leaving its contents alone.
  LPADRLIST before = list_;
  // Both ways out, the Cancel button and the window's close button, follow a pick of row 0. The
  // second round also shows that nothing of the first was kept, since Carol Cole must still be
  // alone.
  for (bool closeButton : {false, true}) {
    HRESULT hr = address({"Add"}, DIALOG_MODAL, 0, [&](HWND dialog) {
      HWND list = GetDlgItem(dialog, IDC_ADDRESS_LIST);
      EXPECT_TRUE(views_.selectListItem(list, 0));
      EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_WELL_BUTTON));
      EXPECT_TRUE(closeButton ? driver_->pressCloseButton(dialog) : driver_->click(dialog, IDCANCEL));
    });
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
    EXPECT_EQ(list_, before);
    EXPECT_EQ(names(chosen()), (std::vector<std::string>{"Carol Cole"}));
  }
}

TEST_F(AddressDialogTest, WithResolveEveryTypedNameMustFitOneEntryBeforeTheDialogEnds) {
  std::vector<std::string> wellsAfterRefusals;
  bool openAfterRefusals = false;
  // One answer for each OK click that gets refused. They are queued up front because the box opens
  // inside that click, when the callback cannot act.
  driver_->answerMessageBoxes({IDOK, IDOK});
  HRESULT hr = address({"Add"}, DIALOG_MODAL | AB_RESOLVE, 0, [&](HWND dialog) {
    HWND name = GetDlgItem(dialog, IDC_ADDRESS_NAME);
    HWND well = GetDlgItem(dialog, IDC_ADDRESS_WELL);
    // Moving a name into the well does not check it, so all three go in. Only OK resolves them.
    for (const char* typed : {"Bo", "car", "Zed"}) {
      EXPECT_TRUE(driver_->type(name, typed));
      EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_WELL_BUTTON));
    }
    EXPECT_TRUE(driver_->click(dialog, IDOK)); // "Bo" fits bob and bobby
    // Row 0 is "Bo". Removing it leaves "car" and "Zed", so the next OK gets past "car", which
    // fits only Carol Cole, and stops at "Zed".
    EXPECT_TRUE(views_.selectListItem(well, 0));
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_REMOVE));
    EXPECT_TRUE(driver_->click(dialog, IDOK)); // "Zed" fits nobody
    openAfterRefusals = driver_->isVisible(dialog);
    wellsAfterRefusals = views_.listTexts(well);
    // Row 1 is now "Zed", and only "car" remains after its removal.
    EXPECT_TRUE(views_.selectListItem(well, 1));
    EXPECT_TRUE(driver_->click(dialog, IDC_ADDRESS_REMOVE));
    EXPECT_TRUE(driver_->type(name, "Bobby")); // still typed at OK: taken, then resolved
    EXPECT_TRUE(driver_->click(dialog, IDOK));
  });
  ASSERT_EQ(hr, S_OK);
  EXPECT_TRUE(openAfterRefusals);
  EXPECT_EQ(wellsAfterRefusals, (std::vector<std::string>{"car", "Zed"})) << "names kept as typed";
  auto boxes = driver_->messageBoxes();
  // The exact count shows that the last OK raised no box, and it guards the two index reads below.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[0].text.find("'Bo' fits more than one entry"), std::string::npos) << boxes[0].text;
  EXPECT_EQ(boxes[1].text, "'Zed' is not in the address book.");
  auto entries = chosen();
  ASSERT_EQ(names(entries), (std::vector<std::string>{"Carol Cole", "Bobby Brown"}));
  EXPECT_TRUE(entries[0].hasEntryId && entries[1].hasEntryId);
  EXPECT_EQ(entries[1].address, builder_->userDn("bobby"));
}

TEST_F(AddressDialogTest, RequestsTheDialogCannotAnswerAreRefusedWithoutShowingIt) {
  struct Case {
    const char* what;
    std::vector<const char*> wells;
    ULONG flags;
    bool hasUser;
    bool installed;
    HRESULT want;
  };
  // Each row breaks one condition and otherwise holds a request that could be answered, so the
  // expected code belongs to that condition.
  const Case cases[] = {
      {"not modal", {"Add"}, DIALOG_SDI, true, true, MAPI_E_NO_SUPPORT},
      {"wide texts", {"Add"}, DIALOG_MODAL | MAPI_UNICODE, true, true, MAPI_E_BAD_CHARWIDTH},
      {"no well", {}, DIALOG_MODAL, true, true, MAPI_E_INVALID_PARAMETER},
      {"four wells", {"1", "2", "3", "4"}, DIALOG_MODAL, true, true, MAPI_E_INVALID_PARAMETER},
      {"a well without a title", {"Add", nullptr}, DIALOG_MODAL, true, true, MAPI_E_INVALID_PARAMETER},
      {"no user on this thread", {"Add"}, DIALOG_MODAL, false, true, MAPI_E_NO_SUPPORT},
      {"no dialog installed", {"Add"}, DIALOG_MODAL, true, false, MAPI_E_NO_SUPPORT},
  };
  for (const Case& c : cases) {
    win::setThreadHasUser(c.hasUser);
    if (!c.installed)
      setAddressUserInterface(nullptr);
    EXPECT_EQ(address(c.wells, c.flags, 0, nullptr), c.want) << c.what;
    // No list was given, so a refused call must leave the pointer null and not allocate an empty
    // list.
    EXPECT_EQ(list_, nullptr) << c.what;
    // Both are restored after each case, so that a case without a user or a dialog does not decide
    // the outcome of the next one.
    installAddressDialog();
    win::setThreadHasUser(true);
  }
  // The helper passes both the parameters and the list pointer in every call, so requests lacking
  // one of them go to the book directly.
  ADRPARM params{};
  params.ulFlags = DIALOG_MODAL;
  EXPECT_EQ(book_->Address(nullptr, &params, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(book_->Address(nullptr, nullptr, &list_), MAPI_E_INVALID_PARAMETER);
}

} // namespace
} // namespace platform::mapi
