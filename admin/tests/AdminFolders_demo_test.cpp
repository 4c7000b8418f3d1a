// admin/tests/AdminFolders_demo_test.cpp - the console's folder, mailbox and compression pages on the demo
//
// The main job's organisation (slapd with its mailboxes and the list "Everyone", the
// store with its mailboxes and public folders, the share's settings files) with its
// compression service running; the console's window driven as an admin drives it. The
// end-to-end check: one public folder and one mailbox chosen for compression, the banned
// extensions and the minimum size changed, saved; the service's next batch run then
// compresses exactly the attachments those settings allow. Needs root (the service
// manager).

#include "admin/AdminPolicyConsole.h"
#include "admin/BrowseFolder.h"
#include "admin/CompressionDialogs.h"
#include "admin/CompressionPage.h"
#include "admin/FolderDetails.h"
#include "admin/FoldersPage2.h"
#include "admin/GeneralPage.h"
#include "admin/MailboxListPage.h"
#include "admin/NewAdmin.h"
#include "admin/VoskAdminApp.h"
#include "admin/tests/demo_organisation_test.h"

#include "server/CompressionRunLog.h"
#include "server/ServerShare.h"
#include "server/demo/BatchDemoAttachmentReader.h"
#include "server/demo/BatchDemoOrganisation.h"
#include "server/demo/BatchDemoServices.h"

#include "platform/mapi/address_ui.h"
#include "platform/mapi/dialogs/address_dialog.h"
#include "platform/mapi/exchange_util.h"
#include "platform/mapi/mapi_alloc.h"
#include "platform/mapi/mapi_fault.h"
#include "platform/mapi/mapi_session.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/mapi/mapi_util.h"
#include "platform/ui/ui_message_box.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_test_driver.h"
#include "platform/ui/ui_view_test_driver.h"
#include "platform/ui/ui_window.h"
#include "platform/win/machine_root.h"
#include "platform/win/message_box.h"
#include "platform/win/profile.h"
#include "platform/win/system_info.h"
#include "platform/win/temp.h"
#include "platform/win/thread.h"
#include "platform/zipkit/zipkit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace {


// Reads the whole file as bytes. Binary mode keeps the CR LF pairs, which the checks on
// BxMail.qarv search for as "\r\n". A file that cannot be opened gives an empty string, just as an
// empty file does.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The control copies the label into the buffer, so a label longer than 255 characters comes back
// cut. The buffer starts zeroed, so an item that cannot be read gives an empty string.
std::string treeText(HWND tree, HTREEITEM item) {
  char text[256] = {};
  TVITEMA tv{};
  tv.mask = TVIF_TEXT | TVIF_HANDLE;
  tv.hItem = item;
  tv.pszText = text;
  tv.cchTextMax = sizeof text;
  SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
  return text;
}

// One step through the tree: `how` is a TVGN_ code saying which neighbour of `item` is wanted.
// TVGN_ROOT needs no starting item, so callers pass null with it. A null result means there is no
// such neighbour, which ends the loops in child() and children().
HTREEITEM next(HWND tree, HTREEITEM item, UINT how) {
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, how, reinterpret_cast<LPARAM>(item)));
}

// Looks at direct children only and compares the whole label, case included. The first match wins,
// and null means none. To reach a deeper folder, call it once for each level.
HTREEITEM child(HWND tree, HTREEITEM parent, const std::string& text) {
  for (HTREEITEM c = next(tree, parent, TVGN_CHILD); c; c = next(tree, c, TVGN_NEXT))
    if (treeText(tree, c) == text)
      return c;
  return nullptr;
}

// The labels of the direct children in the order the tree shows them, so a test can compare order
// as well as content. It sees only items the control holds at that moment.
std::vector<std::string> children(HWND tree, HTREEITEM parent) {
  std::vector<std::string> out;
  for (HTREEITEM c = next(tree, parent, TVGN_CHILD); c; c = next(tree, c, TVGN_NEXT))
    out.push_back(treeText(tree, c));
  return out;
}

int imageOf(HWND tree, HTREEITEM item) {
  TVITEMA tv{};
  tv.mask = TVIF_IMAGE | TVIF_HANDLE;
  tv.hItem = item;
  SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
  return tv.iImage;
}

// The row whose first column equals `text`, or -1. The row number travels in the message's WPARAM,
// so the zeroed item needs only the buffer, and its sub-item 0 selects the first column.
int rowOf(HWND list, const std::string& text) {
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int n = 0; n < count; ++n) {
    char buffer[128] = {};
    LVITEMA item{};
    item.pszText = buffer;
    item.cchTextMax = sizeof buffer;
    SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(&item));
    if (text == buffer)
      return n;
  }
  return -1;
}

// The organisation is started once for the suite, so what one test saves in the share or writes to
// the store is there for the next one. A test that depends on a particular mailbox list therefore
// has to write it first. The three pages are members so that the test bodies can reach their
// windows and entries while the console runs.
class AdminFoldersDemoTest : public admintest::DemoConsoleTest<AdminFoldersDemoTest> {
protected:
  static void SetUpTestSuite() { StartOrganisation("plim-adminfolders"); }
  static void TearDownTestSuite() { StopOrganisation(); }
  void SetUp() override {
    DemoConsoleTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only. Without this
    // check the code below would go on to use a share that may not have been set up.
    if (IsSkipped() || HasFatalFailure())
      return;
    // The mailbox page is shown only where the list file is (the demo writes none).
    if (!std::filesystem::exists(share_ + "/BxMail.qarv"))
      emptyMailboxList();
  }
  // Replaces whatever list is there. The CR LF is spelled out because the stream is binary, and
  // the temporary stream closes at the end of the statement, so the file is complete before a
  // console reads it.
  void emptyMailboxList() { std::ofstream(share_ + "/BxMail.qarv", std::ios::binary) << "[Mailboxes]\r\nCount=0\r\n"; }

  // The console with the real pages; `drive` runs once the admin has logged on to ALPHA.
  void runConsole(const std::function<void(HWND main)>& drive) {
    // Each entry joins a page object, its dialog template and the page's id. The objects belong to
    // the fixture, so they outlive this local table.
    NewAdminPages pages;
    pages.compression = {&compression_, CompressionPage::Template(), IDD_COMPRESSION_PAGE};
    pages.folders = {&folders_, FoldersPage2::Template(), IDD_FOLDERS_PAGE};
    pages.mailboxList = {&mailboxes_, MailboxListPage::Template(), IDD_MAILBOX_LIST_PAGE};
    DemoConsoleTest::runConsole(pages, drive);
  }
  // Shows the mailbox page (the Settings tab's second page).
  void showMailboxPage(HWND main) {
    // The tab comes first: the sheet is found as the parent of the folder page's window. Page
    // indexes start at 0, so 1 is the second page.
    clickTab(main, "Settings");
    driver_.selectPage(GetParent(folders_.GetSafeHwnd()), 1);
  }
  CompressionPage compression_;
  FoldersPage2 folders_;
  MailboxListPage mailboxes_;
};


TEST_F(AdminFoldersDemoTest, TheNextBatchRunCompressesExactlyWhatThePagesChose) {
  const std::string runLog = share_ + "/" + kRunLogFileName;
  // An earlier run may have left a log that already starts with the completion heading. This copy
  // lets the wait below tell the new run's log from that one.
  const std::string logBefore = readFile(runLog);
  std::string folderPath, runEnded;
  runConsole([&](HWND main) {
    // Compression settings: the folder Projects\Designs and the enabled mailboxes.
    clickTab(main, "Compression");
    HWND page = compression_.GetSafeHwnd();
    // A handler has to be registered before the click that opens its dialog, because the click
    // returns only once the modal dialog has closed. The browse handler is nested for the same
    // reason: it is registered inside this one, just before the Browse click, and the chosen path
    // can be read on the line after that click.
    driver_.whenDialogShows([&](HWND what) {
      driver_.click(what, IDC_WHAT_SELECTED);
      driver_.whenDialogShows([&](HWND browse) {
        HWND tree = GetDlgItem(browse, IDC_BROWSE_TREE);
        HTREEITEM top = next(tree, nullptr, TVGN_ROOT);
        HTREEITEM projects = child(tree, top, "Projects");
        // Projects is opened first so that Designs is there to be found among its children.
        views_.clickTreeButton(tree, projects);
        views_.selectTreeItem(tree, child(tree, projects, "Designs"));
        driver_.click(browse, IDOK);
      });
      driver_.click(what, IDC_WHAT_BROWSE);
      folderPath = driver_.text(GetDlgItem(what, IDC_WHAT_PATH));
      // A click toggles the box, so it is clicked only when it is still clear. An unconditional
      // click would switch the mailboxes off if they were already chosen.
      if (!driver_.isChecked(GetDlgItem(what, IDC_WHAT_MAILBOXES)))
        driver_.click(what, IDC_WHAT_MAILBOXES);
      driver_.click(what, IDOK);
    });
    driver_.click(page, IDC_CONFIGURE_WHAT);
    driver_.retype(GetDlgItem(page, IDC_BANNED_EXTENSIONS), "ZIP,YQK,MP3,XLS");
    driver_.retype(GetDlgItem(page, IDC_MIN_SIZE), "95");
    // Mailboxes: compression off for all, then on for alice alone.
    showMailboxPage(main);
    HWND mailboxPage = mailboxes_.GetSafeHwnd();
    HWND list = GetDlgItem(mailboxPage, IDC_MAILBOX_LIST);
    // The mailboxes start on the default word 5, which is 1 (compression) plus 4 (data
    // collection). One click with all rows selected takes them to 4. Selecting Alice alone and
    // clicking again brings her back to 5, while the others stay at 4.
    driver_.click(mailboxPage, IDC_MAILBOX_SELECT_ALL);
    driver_.click(mailboxPage, IDC_MAILBOX_COMPRESSION);
    views_.selectListItem(list, rowOf(list, "Alice Able"));
    driver_.click(mailboxPage, IDC_MAILBOX_COMPRESSION);
    driver_.click(main, IDC_MAIN_APPLY); // the page is left: the list is written
    // The service's next batch run, asked for over the console's connection.
    ICompServer* service = AdminApp()->CompServer();
    ASSERT_NE(service, nullptr);
    // The call only asks for the run and does not wait for its end, hence the polling below. It
    // has to come after Apply, or the service could read the settings as they were before.
    ASSERT_EQ(service->ServerBatchCompression(), S_OK);
    driver_.waitFor(
        [&] {
          // The file is read afresh on each poll. Two things must hold: the text differs from the
          // log taken before the run, and it begins with the completion heading (rfind from
          // position 0 is a starts-with test). A log still being written does not end the wait,
          // nor does one headed as aborted.
          std::string log = readFile(runLog);
          if (log != logBefore && log.rfind("Compression results on completion:", 0) == 0)
            runEnded = log;
          return !runEnded.empty();
        },
        180000);
  });
  EXPECT_EQ(folderPath, "\\Projects\\Designs");
  // Stops here when no finished log was seen, since the attachments would then say nothing about
  // the chosen settings.
  ASSERT_FALSE(runEnded.empty()) << readFile(runLog);
  // What the pages wrote is what the service read.
  std::string mail = readFile(share_ + "/BxMail.qarv");
  EXPECT_EQ(mail.find("cn=alice"), std::string::npos) << "alice has the default word: " << mail;
  // Entries are numbered from 0 and carry the word itself. 4 is the default 5 with the compression
  // bit 1 taken out.
  EXPECT_NE(mail.find("Options0=4\r\n"), std::string::npos) << mail;

  // Compared as whole sets, so the test fails both when one of these was left alone and when the
  // run compressed something the banned extensions, the size limit or the folder and mailbox
  // choice should have kept out.
  const std::set<std::string> expected = {"Quarterly report.txt", "Floor plan.bmp", "Elevation.bmp"};
  std::set<std::string> compressed;
  std::string work = top_->path() + "/extract";
  std::filesystem::create_directories(work);
  // The attachments are read through MAPI on this thread after the console has ended, so the test
  // holds its own initialisation for the loop and gives it back afterwards.
  MAPIInitialize(nullptr);
  for (const BatchDemoAttachment& a : organisation_->Attachments()) {
    auto state = BatchDemoAttachmentReader::Read(a, work);
    ASSERT_TRUE(state) << a.fileName << ": " << state.detail();
    // Flag 1 marks a compressed attachment. For those, unpacking must give back the original bytes
    // (same CRC) and the original file name. An absent value becomes 0 or an empty name, so it
    // shows up as a failed comparison and not as an exception.
    if (state.value().flag == 1) {
      compressed.insert(a.fileName);
      EXPECT_EQ(state.value().extractedCrc.value_or(0), a.crc) << a.fileName;
      EXPECT_EQ(state.value().realName.value_or(""), a.fileName);
    }
  }
  MAPIUninitialize();
  EXPECT_EQ(compressed, expected) << runEnded;
}

TEST_F(AdminFoldersDemoTest, TheMailboxPageMixesDiffersAndSelectsTheListsMembers) {
  // The test before this one saved a list with compression off for most mailboxes, and the steps
  // below count on each mailbox starting with compression on.
  emptyMailboxList(); // every mailbox on the default word
  int mixed = -1, afterClick = -1, noneSelected = -1;
  bool disabledWithout = false;
  std::vector<int> words;
  std::vector<std::string> texts;
  bool upperCaseFound = false;
  std::string refreshed;
  std::vector<std::string> chooserTexts;
  bool chooserOverDisabledSheet = false;
  runConsole([&](HWND main) {
    showMailboxPage(main);
    HWND page = mailboxes_.GetSafeHwnd();
    HWND list = GetDlgItem(page, IDC_MAILBOX_LIST);
    HWND box = GetDlgItem(page, IDC_MAILBOX_COMPRESSION);
    // Read before any row is selected, as the checkbox has nothing to act on until then.
    disabledWithout = !driver_.isEnabled(box);
    // Bob off, then Alice and Bob together: mixed; a click makes both on.
    views_.selectListItem(list, rowOf(list, "Bob Baker"));
    driver_.click(page, IDC_MAILBOX_COMPRESSION);
    // The last argument adds Alice to the selection instead of replacing it. Bob is at 4 and Alice
    // at 5, so the checkbox has to show the indeterminate state. The next click settles both on 5.
    views_.selectListItem(list, rowOf(list, "Alice Able"), true);
    mixed = static_cast<int>(IsDlgButtonChecked(page, IDC_MAILBOX_COMPRESSION));
    driver_.click(page, IDC_MAILBOX_COMPRESSION);
    afterClick = static_cast<int>(IsDlgButtonChecked(page, IDC_MAILBOX_COMPRESSION));
    // The words are copied out here, while the page still holds its entries. Bob's has gone from 5
    // to 4 and back to 5, so all of them should equal the default again.
    for (const auto& entry : mailboxes_.Entries())
      words.push_back(entry->Options);
    // Distribution-list selection, chosen in the address book through the page's button:
    // "Everyone" stands for alice, bob and carol.
    VoskAdminApp* app = AdminApp();
    ASSERT_TRUE(app->AddressBook());
    driver_.whenDialogShows([&](HWND chooser) {
      chooserTexts = {driver_.text(chooser), driver_.text(GetDlgItem(chooser, platform::mapi::IDC_ADDRESS_WELLS_TITLE)),
                      driver_.text(GetDlgItem(chooser, platform::mapi::IDC_ADDRESS_WELL_BUTTON))};
      // The parent of the page is the sheet. It must be disabled while the chooser is up, or the
      // admin could change the page underneath a modal dialog.
      chooserOverDisabledSheet = !IsWindowEnabled(GetParent(page));
      HWND entries = GetDlgItem(chooser, platform::mapi::IDC_ADDRESS_LIST);
      views_.selectListItem(entries, views_.listRowOf(entries, "Everyone"));
      driver_.click(chooser, platform::mapi::IDC_ADDRESS_WELL_BUTTON);
      driver_.click(chooser, IDOK);
    });
    // The answers are queued before the click, because the box with the count opens and has to be
    // closed while the click is still running.
    driver_.answerMessageBoxes({IDOK, IDOK});
    driver_.click(page, IDC_MAILBOX_DLISTS);
    texts = boxTexts();
    ULONG size = 0;
    LPENTRYID id = nullptr;
    // Addresses compare without case.
    std::string address;
    for (const auto& entry : mailboxes_.Entries())
      if (entry->GetName() == "Carol Cole")
        address = entry->Address;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : address)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upperCaseFound = mailboxes_.SelectAddress(address);
    // Despite the variable's name, this is the number of selected rows, and 3 is expected. Carol
    // is already selected as a member of "Everyone", so finding her by address must neither add a
    // row nor drop the other two.
    noneSelected = static_cast<int>(SendMessageA(list, LVM_GETSELECTEDCOUNT, 0, 0));
    // A policy's mailbox list known by entry ids only, refreshed through the console.
    std::string aliceDn = "/o=Org/ou=First Administrative Group/cn=Recipients/cn=alice";
    ASSERT_EQ(HrCreateDirEntryIdEx(app->AddressBook(), aliceDn.data(), &size, &id), S_OK);
    CPolicyCriteria policy("ALPHA");
    // Only the display name and the entry id are given. The address has to come from
    // RefreshMailboxList, which looks it up through the console object, and that is what the check
    // on "cn=alice" proves.
    policy.Where.PolicyMailboxes.push_back(
        std::make_unique<ExtendedUserId>("Alice", ExchangeEntryId(size, reinterpret_cast<BYTE*>(id))));
    MAPIFreeBuffer(id);
    AdminPolicyConsole console(*app);
    policy.RefreshMailboxList(console);
    refreshed = policy.Where.PolicyMailboxes[0]->Address;
    clickTab(main, "Login");
  });
  EXPECT_NE(refreshed.find("cn=alice"), std::string::npos) << refreshed;
  EXPECT_TRUE(disabledWithout) << "no row selected";
  EXPECT_EQ(mixed, BST_INDETERMINATE);
  EXPECT_EQ(afterClick, BST_CHECKED);
  for (int word : words)
    EXPECT_EQ(word, 5);
  EXPECT_EQ(chooserTexts, (std::vector<std::string>{"Choose mailboxes", "Selected Mailboxes", "Add"}));
  EXPECT_TRUE(chooserOverDisabledSheet);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "3 mailboxes have been selected");
  EXPECT_TRUE(upperCaseFound);
  EXPECT_EQ(noneSelected, 3);
}

TEST_F(AdminFoldersDemoTest, TheFolderTreeShowsKindsAndFlagsAndDetailsWritesOnlyCompression) {
  std::vector<std::string> mailboxes, inbox;
  int publicImage = -1, projectsImage = -1, designsAfter = -1;
  std::string status, groupText, mailboxGroup, detailsReplication, detailsAccess, copied;
  bool detailsEnabled = false;
  int aliceWord = -1, projectsAfter = -1;
  std::string copyText, mailFile;
  runConsole([&](HWND main) {
    clickTab(main, "Settings");
    HWND page = folders_.GetSafeHwnd();
    HWND tree = GetDlgItem(page, IDC_FOLDER_TREE);
    HTREEITEM root = next(tree, nullptr, TVGN_ROOT);
    // The tree has more than one top-level item. The public folders are the sibling that follows
    // the first.
    HTREEITEM publicRoot = next(tree, root, TVGN_NEXT);
    mailboxes = children(tree, folders_.MailboxesItem());
    publicImage = imageOf(tree, publicRoot);
    views_.clickTreeButton(tree, publicRoot);
    HTREEITEM projects = child(tree, publicRoot, "Projects");
    projectsImage = imageOf(tree, projects);
    views_.selectTreeItem(tree, projects);
    status = driver_.text(GetDlgItem(page, IDC_FOLDER_STATUS));
    groupText = driver_.text(GetDlgItem(page, IDC_FOLDER_GROUP));
    detailsEnabled = driver_.isEnabled(GetDlgItem(page, IDC_FOLDER_DETAILS));
    // Details on Projects: compression off and copied to the subfolders, where Designs
    // cannot be written.
    views_.clickTreeButton(tree, projects);
    // Two message boxes are expected, answered in this order: Yes to the first, OK to the second.
    // The second is the one compared with kCopyPartlyFailed, as it is the last text recorded.
    driver_.answerMessageBoxes({IDYES, IDOK});
    driver_.whenDialogShows([&](HWND details) {
      detailsReplication = driver_.text(GetDlgItem(details, IDC_DETAILS_REPLICATION));
      detailsAccess = driver_.text(GetDlgItem(details, IDC_DETAILS_ACCESS));
      driver_.click(details, IDC_DETAILS_FOLDER_COMPRESSION);
      driver_.click(details, IDC_DETAILS_COPY_COMPRESSION);
      // Read after compression has been switched off, because the label names the state that will
      // be copied: it must now say 'disabled'.
      copyText = driver_.text(GetDlgItem(details, IDC_DETAILS_COPY_COMPRESSION));
      driver_.click(details, IDOK);
    });
    {
      // The fault lives only as long as this block. Writing properties fails on Designs alone, so
      // Projects itself can still be saved, and the mailbox steps further down run without the
      // fault.
      platform::mapi::FaultScope faults;
      platform::mapi::injectFault({"IMAPIFolder:Designs", "SetProps", MAPI_E_NO_ACCESS, 0, -1});
      driver_.click(page, IDC_FOLDER_DETAILS);
    }
    auto texts = boxTexts();
    copied = texts.empty() ? "" : texts.back();
    // The images are read again from the tree to show what was really written: Projects goes from
    // 1 to 0, while Designs, whose write was refused, stays at 1.
    projectsAfter = imageOf(tree, projects);
    designsAfter = imageOf(tree, child(tree, projects, "Designs"));
    // A mailbox: its store found, its outbox not shown.
    HTREEITEM alice = child(tree, folders_.MailboxesItem(), "Alice Able");
    views_.selectTreeItem(tree, alice);
    mailboxGroup = driver_.text(GetDlgItem(page, IDC_FOLDER_GROUP));
    views_.clickTreeButton(tree, alice);
    // Alice's first child serves only to tell whether her store opened at all. With no child the
    // list stays empty, and the check that it is not empty fails.
    HTREEITEM top = next(tree, alice, TVGN_CHILD);
    inbox = top ? children(tree, alice) : std::vector<std::string>{};
    // Details on the mailbox: data collection off; on-demand and the fifth flag, which
    // no box shows, stay.
    FolderTreeItem* item = folders_.ItemOf(alice);
    ASSERT_TRUE(item && item->mailbox);
    // 1 + 2 + 4 + 16 = 23. Switching data collection off removes the 4 and leaves 19, so both the
    // word in memory and the saved "Options0=19" show that the dialog kept the bits 2 and 16.
    // Rebuilding the word from the visible checkboxes alone would lose the 16.
    item->mailbox->Options = 1 | 2 | 4 | 16;
    views_.selectTreeItem(tree, alice);
    driver_.whenDialogShows([&](HWND details) {
      driver_.click(details, IDC_DETAILS_MAILBOX_COLLECTION);
      driver_.click(details, IDOK);
    });
    driver_.click(page, IDC_FOLDER_DETAILS);
    aliceWord = item->mailbox->Options;
    // The file is read only after this click, as the changed word reaches BxMail.qarv when the
    // page is left.
    clickTab(main, "Login"); // the page writes the changed word
    mailFile = readFile(share_ + "/BxMail.qarv");
  });
  EXPECT_EQ(mailboxes, (std::vector<std::string>{"Alice Able", "Bob Baker", "Carol Cole", "Service Account"}));
  EXPECT_EQ(publicImage, 52);
  EXPECT_EQ(projectsImage, 1) << "local, compression on (the public default)";
  EXPECT_EQ(status, "Local");
  EXPECT_EQ(groupText, "Settings for selected folder");
  EXPECT_TRUE(detailsEnabled);
  EXPECT_EQ(detailsReplication, "Folder homed on this server");
  EXPECT_EQ(detailsAccess, "Read/write");
  EXPECT_EQ(copyText, "Set 'disabled' on all subfolders");
  EXPECT_EQ(copied, kCopyPartlyFailed);
  EXPECT_EQ(projectsAfter, 0) << "the folder's own flag written";
  EXPECT_EQ(designsAfter, 1) << "the subfolder that could not be written keeps its flag";
  EXPECT_EQ(mailboxGroup, "Settings for selected mailbox");
  EXPECT_FALSE(inbox.empty());
  for (const std::string& name : inbox)
    EXPECT_NE(name, "Outbox");
  EXPECT_EQ(aliceWord, 1 | 2 | 16);
  EXPECT_NE(mailFile.find("Options0=19\r\n"), std::string::npos) << mailFile;
}

} // namespace

namespace {

// The entry id of a folder below the public folders' root, by its path.
ExchangeEntryId publicFolder(LPMDB store, std::initializer_list<const char*> path) {
  platform::com::ComPtr<IMAPIFolder> folder;
  if (FAILED(HrOpenExchangePublicFolders(store, folder.put())))
    return {};
  ExchangeEntryId id;
  // Goes down one level per name: find the name under the current folder, open the id found, and
  // make the result the current folder. For {"Projects", "Designs"} the id returned is that of
  // Designs. A name that is missing or does not open as a folder gives an empty id, which the
  // caller recognises by its size 0. An empty path gives the same.
  for (const char* name : path) {
    ULONG size = 0;
    LPENTRYID found = nullptr;
    if (FAILED(HrMAPIFindFolder(folder.get(), name, &size, &found)))
      return {};
    // The id is taken over before the MAPI buffer is freed, and OpenEntry below works from it
    // rather than from the freed pointer.
    id = ExchangeEntryId(size, reinterpret_cast<BYTE*>(found));
    MAPIFreeBuffer(found);
    ULONG type = 0;
    platform::com::ComPtr<IUnknown> opened;
    platform::com::ComPtr<IMAPIFolder> next;
    if (FAILED(store->OpenEntry(id.GetSize(), id.GetEntryId(), nullptr, 0, &type, opened.put())) ||
        FAILED(opened->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(next.put()))))
      return {};
    folder = std::move(next);
  }
  return id;
}

TEST_F(AdminFoldersDemoTest, AFolderNamedByItsEntryIdFindsItsPathAndAWalkOutsideTheTreeEnds) {
  std::string path, name, refused;
  INT_PTR found = 0, notFound = 0;
  int outside = -1;
  runConsole([&](HWND) {
    LPMDB store = AdminApp()->AdminStore().PublicStore();
    ASSERT_NE(store, nullptr);
    ExchangeEntryId designs = publicFolder(store, {"Projects", "Designs"});
    ASSERT_NE(designs.GetSize(), 0u);
    std::string hex = designs.ToHexString();
    std::string spaced;
    // Puts a space after each byte, so "00ff" becomes "00 ff ". The dialog has to accept an entry
    // id pasted in this spaced form.
    for (size_t n = 0; n < hex.size(); n += 2)
      spaced += hex.substr(n, 2) + " ";
    CGetEntryId byId;
    driver_.whenDialogShows([&](HWND dialog) {
      driver_.retype(GetDlgItem(dialog, IDC_ENTRY_ID_TEXT), spaced);
      driver_.click(dialog, IDOK);
    });
    found = byId.DoModal();
    path = byId.Path();
    name = byId.Name();
    CGetEntryId unknown;
    driver_.answerMessageBoxes({IDOK});
    driver_.whenDialogShows([&](HWND dialog) {
      // "zz" is not a hex byte, so the dialog must show its message and stay open. Visibility is
      // read before Cancel is clicked, since afterwards the dialog would be closed either way.
      driver_.retype(GetDlgItem(dialog, IDC_ENTRY_ID_TEXT), "00 ff zz");
      driver_.click(dialog, IDOK);
      refused = driver_.isVisible(dialog) ? "open" : "closed";
      driver_.click(dialog, IDCANCEL);
    });
    notFound = unknown.DoModal();
    // The store's own root, above the public folders: outside the tree, the walk ends.
    platform::com::ComPtr<IMAPIFolder> tree;
    ASSERT_EQ(HrOpenExchangePublicFolders(store, tree.put()), S_OK);
    LPSPropValue parent = nullptr;
    // The parent of the public folders' top folder is the store's root, which lies one level above
    // the tree the pages show.
    ASSERT_EQ(HrGetOneProp(tree.get(), PR_PARENT_ENTRYID, &parent), S_OK);
    ULONG type = 0;
    platform::com::ComPtr<IUnknown> opened;
    platform::com::ComPtr<IMAPIFolder> storeRoot;
    // The result is kept in `hr` and checked only after the property is freed, because a failing
    // ASSERT returns at once and would leave the buffer allocated.
    HRESULT hr = store->OpenEntry(parent->Value.bin.cb, reinterpret_cast<LPENTRYID>(parent->Value.bin.lpb), nullptr,
                                  0, &type, opened.put());
    MAPIFreeBuffer(parent);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(opened->QueryInterface(IID_IMAPIFolder, reinterpret_cast<void**>(storeRoot.put())), S_OK);
    std::string climbed;
    // Reaching the checks below is part of the test: a climb that did not notice the end of the
    // parents would never return. The expected result is 0, meaning no path.
    outside = BuildFolderPath(store, designs, storeRoot.get(), climbed);
  });
  EXPECT_EQ(found, IDOK);
  EXPECT_EQ(name, "Designs");
  EXPECT_EQ(path, "\\Projects\\Designs");
  EXPECT_EQ(notFound, IDCANCEL);
  EXPECT_EQ(refused, "open");
  ASSERT_FALSE(boxTexts().empty());
  // Only the second dialog brought up a message. The first found its folder and closed with OK.
  EXPECT_EQ(boxTexts().back(), kUnableToLocateFolder);
  EXPECT_EQ(outside, 0) << "no path from outside the tree, and the walk ended";
}

} // namespace
