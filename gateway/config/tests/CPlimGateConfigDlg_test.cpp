// gateway/config/tests/CPlimGateConfigDlg_test.cpp - the binding dialog and its notices on real
// widgets, against the metabase and binding store of a private machine

#include "gateway/config/CPlimGateConfigDlg.h"

#include "gateway/config/GatewaySettings.h"
#include "gateway/config/PlimGateConfigIds.h"
#include "gateway/config/ProgramIcon.h"
#include "gateway/config/tests/binding_test_support.h"

#include "gateway/sink/tests/gateway_test_support.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_menu_driver.h"
#include "platform/ui/ui_test_driver_check_list.h"
#include "platform/ui/ui_window.h"
#include "platform/win/message_box_recorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

// The picture of resources/icons/PlimGateConfig.png.
const std::pair<int, int> kProgramIconSize{32, 32};

using bindingtest::bindingsOf;
using gwtest::kMachine;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;
using platform::ui::clickItemCheckBox;
using platform::ui::itemCheckShown;

// What one notice showed.
struct SeenNotice {
  std::string title;
  bool doneShown = false;
  bool configureShown = false;
  bool cancelShown = true;
  bool operator==(const SeenNotice &) const = default;
};

// Clicks OK of a dialog once the action that asked has returned: the driver answers
// the notices OK opens only between its actions, not inside one.
void clickOkAfterThisAction(HWND dialog) {
  // The click is posted, not sent: PostMessageA only queues it and returns, so OK runs from the
  // dialog's message loop after the current action has ended. SendMessageA would run the OK step,
  // with its notices, inside the action.
  ASSERT_TRUE(PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0));
}

// Sets up a private machine with three SMTP servers, a recorder for message boxes and a trace
// file. Server 1 comes with the machine, 2 and 3 are added. A test first queues an action for the
// dialog, then calls DoModal, which blocks until the dialog is closed, and then checks the binding
// store and the metabase.
class BindingDialog : public platform::ui::testing::UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    std::string service = SmtpServicePath(kMachine);
    for (const char *number : {"2", "3"})
      ASSERT_EQ(gwtest::createChild(service, kSmtpServerClass, number), S_OK);
    // The comments are the texts the list shows and sorts by, and they put the servers out of
    // number order: row 0 is Archive (3), row 1 Default SMTP Virtual Server (1), row 2 outbound
    // relay (2). The row numbers clicked in the tests rest on this.
    setComment("1", "Default SMTP Virtual Server");
    setComment("2", "outbound relay");
    setComment("3", "Archive");
    traceFile_ = machine_.root() + "/gateconfig-trace.log";
    SetTraceMode("flushed", 3, traceFile_.c_str());
    // From here on message boxes go to the recorder, where a test can count and read them. The
    // recorder is a member of the fixture, so TearDown has to take this pointer back before the
    // fixture is destroyed.
    platform::win::setUserInterface(&boxes_);
    platform::win::setThreadHasUser(true);
  }
  void TearDown() override {
    UiTest::TearDown();
    platform::win::setThreadHasUser(false);
    platform::win::setUserInterface(nullptr);
    SetTraceMode("none", 0, "");
  }

  // An ASSERT here ends only this helper, not the calling SetUp. Put changes the value in the
  // object's property cache and SetInfo writes the cache back, so without SetInfo the dialog would
  // not see the comment.
  static void setComment(const char *instance, const std::string &comment) {
    ComPtr<IADs> server;
    ASSERT_EQ(gwtest::bindPath(InstancePath(kMachine, instance), IID_IADs, server.putVoid()), S_OK);
    ASSERT_EQ(server->Put(Bstr::fromUtf8(kServerCommentProperty), Variant::fromUtf8(comment)),
              S_OK);
    ASSERT_EQ(server->SetInfo(), S_OK);
  }
  std::string trace() const {
    std::ifstream in(traceFile_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The next notices: what each showed, then its OK clicked.
  void answerNotices(int count, std::vector<SeenNotice> &seen) {
    // Queues one answer for each expected notice. The answers run later, during DoModal, and push
    // into `seen` through a reference, so the caller's vector must outlive the dialog. The records
    // stand in the order in which the notices appeared.
    for (int i = 0; i < count; ++i)
      driver().whenDialogShows([this, &seen](HWND notice) {
        seen.push_back({driver().text(notice),
                        driver().isVisible(GetDlgItem(notice, IDC_NOTICE_DONE)),
                        driver().isVisible(GetDlgItem(notice, IDC_NOTICE_CONFIGURE)),
                        driver().isVisible(GetDlgItem(notice, IDCANCEL))});
        EXPECT_TRUE(driver().click(notice, IDOK));
      });
  }

  // The list as the dialog shows it: text, number and check of every item.
  struct Row {
    std::string text;
    DWORD_PTR instance = 0;
    int check = -1;
    bool operator==(const Row &) const = default;
  };
  static std::vector<Row> rows(HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_INSTANCE_LIST);
    std::vector<Row> all;
    LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      // The length excludes the terminating null, but LB_GETTEXT writes it too. For "Archive" the
      // string has 7 characters and the message writes 8 bytes; the eighth lands on the string's
      // own terminator, so no extra room is needed.
      std::string text(static_cast<size_t>(SendMessageA(list, LB_GETTEXTLEN, i, 0)), '\0');
      SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text.data()));
      all.push_back({text, static_cast<DWORD_PTR>(SendMessageA(list, LB_GETITEMDATA, i, 0)),
                     itemCheckShown(list, static_cast<int>(i))});
    }
    return all;
  }

  gwtest::GatewayMachine machine_;
  platform::win::MessageBoxRecorder boxes_;
  std::string traceFile_;
};

// Clicks in the list may change nothing but the check marks until OK. One server is bound
// beforehand, so both directions are tried: a tick on an unbound server and a cleared mark on a
// bound one, then Cancel.
TEST_F(BindingDialog, TheListShowsTheServersSortedAndCancelChangesNothing) {
  ASSERT_EQ(SetMetabaseProperties(2), S_OK);
  std::string bound = machine_.node(kNodeBindingGUID, "2");
  std::vector<Row> shown;
  driver().whenDialogShows([&](HWND dialog) {
    shown = rows(dialog);
    EXPECT_EQ(driver().text(dialog), "Plim Compression Gateway Configuration Version 5.4.2.1170");
    HWND list = GetDlgItem(dialog, IDC_INSTANCE_LIST);
    EXPECT_TRUE(clickItemCheckBox(list, 0)) << "tick Archive";
    EXPECT_TRUE(clickItemCheckBox(list, 2)) << "clear the bound relay";
    EXPECT_EQ(itemCheckShown(list, 2), BST_UNCHECKED);
    EXPECT_TRUE(driver().click(dialog, IDCANCEL));
  });
  CPlimGateConfigDlg dialog;
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_EQ(shown, (std::vector<Row>{{"Archive", 3, BST_UNCHECKED},
                                     {"Default SMTP Virtual Server", 1, BST_UNCHECKED},
                                     {"outbound relay", 2, BST_CHECKED}}));
  EXPECT_TRUE(bindingsOf(3).empty());
  ASSERT_EQ(bindingsOf(2).size(), 1u);
  EXPECT_EQ(bindingsOf(2)[0].id, bound);
  EXPECT_TRUE(machine_.children("3").empty());
  EXPECT_TRUE(boxes_.boxes().empty());
}

// Covers the three cases of one OK. Servers 1 and 3 start bound and 2 does not; the clicks clear 3
// and tick 2, so 3 is unbound, 2 is bound and 1, still ticked, is passed over. Only 3 and 2 give a
// notice.
TEST_F(BindingDialog, OkBindsTheTickedUnbindsTheClearedAndKeepsTheirSettings) {
  ASSERT_EQ(SetMetabaseProperties(1), S_OK);
  ASSERT_EQ(SetMetabaseProperties(3), S_OK);
  ASSERT_EQ(SaveGatewaySettings(kMachine, "3", {{kNodeRulesInbound, "cpartner.net"}}), S_OK);
  std::string firstId = machine_.node(kNodeBindingGUID, "1");
  std::vector<SeenNotice> notices;
  driver().whenDialogShows([&](HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_INSTANCE_LIST);
    EXPECT_TRUE(clickItemCheckBox(list, 0)) << "clear Archive (3)";
    EXPECT_TRUE(clickItemCheckBox(list, 2)) << "tick the relay (2)";
    // Queued from inside the dialog's own action, so that the answers are ready before the posted
    // OK click opens the first notice.
    answerNotices(2, notices);
    clickOkAfterThisAction(dialog);
  });
  CPlimGateConfigDlg dialog;
  EXPECT_EQ(dialog.DoModal(), IDOK);

  // List order: Archive unbound first, then the relay bound.
  EXPECT_EQ(notices, (std::vector<SeenNotice>{{"Notice", true, false, false},
                                              {"Notice", true, true, false}}));
  EXPECT_TRUE(bindingsOf(3).empty());
  EXPECT_EQ(machine_.node(kNodeBindingGUID, "3"), "<missing>");
  EXPECT_EQ(machine_.children("3").size(), kGatewaySettingCount) << "the settings stay";
  EXPECT_EQ(machine_.node(kNodeRulesInbound, "3"), "cpartner.net");
  ASSERT_EQ(bindingsOf(2).size(), 1u);
  EXPECT_EQ(machine_.node(kNodeBindingGUID, "2"), bindingsOf(2)[0].id);
  EXPECT_EQ(machine_.node(kNodeBindingGUID, "1"), firstId) << "still ticked: left alone";
  EXPECT_EQ(bindingsOf(1).size(), 1u);

  std::string lines = trace();
  for (const char *line : {"Unregistration of instance 3 has succeeded",
                           "SMTP Server instance 1 has already been registered. Skip.",
                           "Registration of instance 2 has succeeded"})
    EXPECT_NE(lines.find(line), std::string::npos) << line << "\n" << lines;
  EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(BindingDialog, TwoServersBoundInOneOkGiveTwoNotices) {
  std::vector<SeenNotice> notices;
  driver().whenDialogShows([&](HWND dialog) {
    HWND list = GetDlgItem(dialog, IDC_INSTANCE_LIST);
    EXPECT_TRUE(clickItemCheckBox(list, 1));
    EXPECT_TRUE(clickItemCheckBox(list, 2));
    answerNotices(2, notices);
    clickOkAfterThisAction(dialog);
  });
  CPlimGateConfigDlg dialog;
  EXPECT_EQ(dialog.DoModal(), IDOK);
  const SeenNotice afterBinding{"Notice", true, true, false};
  EXPECT_EQ(notices, (std::vector<SeenNotice>{afterBinding, afterBinding}));
  EXPECT_EQ(bindingsOf(1).size(), 1u);
  EXPECT_EQ(bindingsOf(2).size(), 1u);
  EXPECT_TRUE(bindingsOf(3).empty());
}

TEST_F(BindingDialog, TheSystemMenuEndsWithTheAboutItemThatOpensTheAboutBox) {
  // The About box opens inside the menu click, within this driver's action: a second
  // driver answers it, passing over the binding dialog until the box is on top.
  platform::ui::TestDriver aboutDriver(10000);
  std::string aboutTitle, aboutText;
  LRESULT aboutIcon = 0;
  std::pair<int, int> aboutPicture;
  // A std::function rather than auto, because the lambda has to name itself in order to queue
  // itself again.
  std::function<void(HWND)> answerAbout = [&](HWND about) {
    // Only the binding dialog has the instance list, so this tells the two windows apart. While
    // the binding dialog is still on top, the answer queues itself again and waits for the next
    // look.
    if (GetDlgItem(about, IDC_INSTANCE_LIST)) {
      aboutDriver.whenDialogShows(answerAbout);
      return;
    }
    aboutTitle = driver().text(about);
    aboutText = driver().text(FindWindowExA(about, nullptr, "Static", nullptr));
    aboutIcon = SendMessageA(GetDlgItem(about, IDC_ABOUT_ICON), STM_GETICON, 0, 0);
    aboutPicture = driver().pictureSize(GetDlgItem(about, IDC_ABOUT_ICON));
    EXPECT_TRUE(driver().click(about, IDOK));
  };
  aboutDriver.whenDialogShows(answerAbout);
  std::vector<std::string> lastItems;
  // beforeLastId starts at 1 because the expected value is 0: started at 0, it would pass even if
  // the action never ran.
  UINT lastId = 0, beforeLastId = 1;
  driver().whenDialogShows([&](HWND dialog) {
    HMENU menu = GetSystemMenu(dialog, FALSE);
    int count = GetMenuItemCount(menu);
    ASSERT_GE(count, 2);
    char text[64] = {};
    GetMenuStringA(menu, static_cast<UINT>(count - 1), text, sizeof text, MF_BYPOSITION);
    lastItems.push_back(text);
    lastId = GetMenuItemID(menu, count - 1);
    beforeLastId = GetMenuItemID(menu, count - 2);
    platform::ui::MenuDriver menus;
    // Returns only after the second driver has closed the About box, so the check that follows
    // sees the dialog with the box gone.
    EXPECT_TRUE(menus.clickSystem(dialog, IDM_ABOUTBOX));
    EXPECT_TRUE(IsWindowVisible(dialog)) << "the dialog stays after the About box";
    EXPECT_TRUE(driver().click(dialog, IDCANCEL));
  });
  CPlimGateConfigDlg dialog;
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_EQ(lastItems, std::vector<std::string>{"&About PlimGateConfig..."});
  EXPECT_EQ(lastId, IDM_ABOUTBOX);
  EXPECT_EQ(beforeLastId, 0u) << "a separator before it";
  EXPECT_EQ(aboutTitle, "About PlimGateConfig");
  EXPECT_EQ(aboutText, "PlimGateConfig Version 5.4.2.1170");
  // Without this check two null handles would compare equal, and the next line would pass with no
  // icon at all.
  ASSERT_NE(LoadProgramIcon(), nullptr);
  EXPECT_EQ(reinterpret_cast<HICON>(aboutIcon), LoadProgramIcon());
  EXPECT_EQ(aboutPicture, kProgramIconSize);
  EXPECT_TRUE(aboutDriver.failures().empty());
}

TEST_F(BindingDialog, TheProgramIconIsTheDialogsLargeAndSmallIcon) {
  LRESULT big = 0, small = 0;
  std::pair<int, int> shown;
  driver().whenDialogShows([&](HWND dialog) {
    big = SendMessageA(dialog, WM_GETICON, ICON_BIG, 0);
    small = SendMessageA(dialog, WM_GETICON, ICON_SMALL, 0);
    shown = driver().pictureSize(dialog);
    EXPECT_TRUE(driver().click(dialog, IDCANCEL));
  });
  CPlimGateConfigDlg dialog;
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  ASSERT_NE(LoadProgramIcon(), nullptr);
  EXPECT_EQ(reinterpret_cast<HICON>(big), LoadProgramIcon());
  EXPECT_EQ(reinterpret_cast<HICON>(small), LoadProgramIcon());
  EXPECT_EQ(shown, kProgramIconSize);
}

HRESULT failingServiceOpen(LPCWSTR path, REFIID riid, void **object) {
  // Refuses just one open: the SMTP service as a container, which the dialog needs to list the
  // servers. Both path and interface must match; other opens go to ADsGetObject unchanged, so a
  // single server can still be opened.
  if (riid == IID_IADsContainer && platform::com::wideToUtf8(path) == SmtpServicePath(kMachine))
    return E_ACCESSDENIED;
  return ADsGetObject(path, riid, object);
}

// No action is queued for the driver, since the dialog has to end by itself. One server is bound
// first, so that the test can show that a failed start unbinds nothing.
TEST_F(BindingDialog, UnreadableServersEndTheDialogAtOnceWithItsMessage) {
  ASSERT_EQ(SetMetabaseProperties(1), S_OK);
  SetGatewayADsGetObject(&failingServiceOpen);
  CPlimGateConfigDlg dialog;
  EXPECT_EQ(dialog.DoModal(), kGateConfigInitFailedResult);
  SetGatewayADsGetObject(nullptr);
  auto shown = boxes_.boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Initialisation of the Configuration dialog has failed");
  // 80070005 is E_ACCESSDENIED in hex, the code failingServiceOpen returned.
  EXPECT_NE(trace().find("CPlimGateConfigDlg::GetSMTPInstances() returned hr = 80070005"),
            std::string::npos)
      << trace();
  EXPECT_EQ(bindingsOf(1).size(), 1u) << "nothing unbound";
}

TEST_F(BindingDialog, TheProgramRunsTheDialogAsItsMainWindow) {
  HWND seenMain = nullptr;
  HWND dialogSeen = nullptr;
  std::vector<SeenNotice> notices;
  driver().whenDialogShows([&](HWND dialog) {
    dialogSeen = dialog;
    // Read inside the action, because the main window is set only while the dialog runs: after
    // InitInstance it is null again, as checked below.
    seenMain = AfxGetApp() ? AfxGetApp()->m_pMainWnd : nullptr;
    EXPECT_TRUE(clickItemCheckBox(GetDlgItem(dialog, IDC_INSTANCE_LIST), 0));
    answerNotices(1, notices);
    clickOkAfterThisAction(dialog);
  });
  CPlimGateConfigApp app;
  EXPECT_EQ(app.InitInstance({}), 0);
  ASSERT_NE(dialogSeen, nullptr);
  EXPECT_EQ(seenMain, dialogSeen) << "message boxes are owned by the dialog";
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  EXPECT_EQ(bindingsOf(3).size(), 1u) << "Archive bound";
  EXPECT_EQ(notices, (std::vector<SeenNotice>{{"Notice", true, true, false}}));

  SetGatewayADsGetObject(&failingServiceOpen);
  EXPECT_EQ(app.InitInstance({}), 1) << "a dialog that could not read the servers";
  SetGatewayADsGetObject(nullptr);
}

} // namespace
