// clientext/tests/ClientUiListTestDial_test.cpp - the property list window through real widgets

#include "clientext/ListTestDial.h"

#include "clientext/tests/client_ui_test.h"
#include "clientext/tests/fixed_props_object.h"

#include "common/ExecutionTrace.h"

#include "platform/mapi/mapi_tags.h"
#include "platform/ui/ui_list_view.h"
#include "platform/win/temp.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using platform::com::ComPtr;
using Rows = std::vector<std::vector<std::string>>;

class ListTestDialTest : public ClientUiTest {
protected:
  void SetUp() override {
    ClientUiTest::SetUp();
    object_ = ComPtr<FixedPropsObject>(new FixedPropsObject);
  }

  // The list's rows (Type, Name, Value) as they show.
  static Rows rowsOf(HWND list) {
    Rows rows;
    // An empty list gives a count of 0, so the result is an empty Rows.
    int n = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> row;
      for (int sub = 0; sub < 3; ++sub) {
        char text[512] = {};
        LVITEMA item{};
        item.iSubItem = sub;
        item.pszText = text;
        // Text longer than 511 characters would come back cut; the longest value used here, the
        // binary one, takes 86.
        item.cchTextMax = sizeof text;
        SendMessageA(list, LVM_GETITEMTEXTA, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(&item));
        row.push_back(text);
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Shows the dialog; `look` runs while it shows, then OK closes it.
  INT_PTR show(const std::function<void(HWND dialog, HWND list)> &look) {
    // Registered before DoModal, which does not return until the dialog ends; the click on OK is
    // what lets it return, with IDOK.
    driver().whenDialogShows([&](HWND dialog) {
      look(dialog, GetDlgItem(dialog, IDC_LIST_TEST_LIST));
      driver().click(dialog, IDOK);
    });
    ListTestDial dialog(object_.get());
    return dialog.DoModal();
  }

  ComPtr<FixedPropsObject> object_;
};

TEST_F(ListTestDialTest, ItListsEveryPropertyAndShowsHexOnDemand) {
  BYTE bytes[100];
  for (int i = 0; i < 100; ++i)
    bytes[i] = static_cast<BYTE>(0xA0 + i % 16);
  // Byte i is 0xA0 + i % 16, so the pattern repeats every 16 bytes, or 32 hex digits. Two full
  // runs and 16 more digits make 80 digits, which is 40 bytes.
  const std::string sixteen = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  std::string hex40 = sixteen + sixteen + sixteen.substr(0, 16); // the first 40 bytes
  SPropValue v{};
  v.ulPropTag = PR_SUBJECT;
  v.Value.lpszA = const_cast<LPSTR>("Quarterly figures");
  object_->put(v);
  // Value is a union, so it is cleared between properties to keep bytes of the previous member out
  // of the next one.
  v = {};
  v.ulPropTag = PR_MESSAGE_SIZE;
  v.Value.l = 1234;
  object_->put(v);
  v = {};
  v.ulPropTag = PROP_TAG(PT_I2, 0x6701);
  v.Value.i = -2;
  object_->put(v);
  v = {};
  v.ulPropTag = PR_ENTRYID;
  // The count is the full 100 although the list prints only the first 40 bytes; the expected text
  // keeps 100 in front.
  v.Value.bin = {100, bytes};
  object_->put(v);
  v = {};
  v.ulPropTag = PR_HASATTACH;
  v.Value.b = 1;
  object_->put(v);
  v = {};
  v.ulPropTag = PR_CREATION_TIME;
  // Low half first: 0x11223344 is 287454020 and 0x01D00000 is 30408704, the two decimals expected
  // in the row.
  v.Value.ft = {0x11223344u, 0x01D00000u};
  object_->put(v);
  v = {};
  // The string pointer stays null here, and the row is still listed, with an empty value.
  v.ulPropTag = PR_BODY_W;
  object_->put(v);

  Rows plain;
  Rows hex;
  bool hexChecked = false;
  INT_PTR result = show([&](HWND dialog, HWND list) {
    char title[32] = {};
    GetWindowTextA(dialog, title, sizeof title);
    EXPECT_STREQ(title, "List");
    EXPECT_EQ(driver().text(GetDlgItem(dialog, IDC_LIST_TEST_HEX)), "Display as Hex");
    EXPECT_EQ(SendMessageA(list, LVM_GETCOLUMNWIDTH, 0, 0), 40);
    EXPECT_EQ(SendMessageA(list, LVM_GETCOLUMNWIDTH, 1, 0), 180);
    EXPECT_EQ(SendMessageA(list, LVM_GETCOLUMNWIDTH, 2, 0), 350);
    plain = rowsOf(list);
    // The rows are read again right after the click, so the list must be refilled before the click
    // returns.
    driver().click(dialog, IDC_LIST_TEST_HEX);
    hexChecked = driver().isChecked(GetDlgItem(dialog, IDC_LIST_TEST_HEX));
    hex = rowsOf(list);
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_TRUE(hexChecked);
  std::string binary = "100 : " + hex40;
  EXPECT_EQ(plain, (Rows{{"String", " PR_SUBJECT ", "Quarterly figures"},
                         {"Long", " PR_MESSAGE_SIZE ", "1234"},
                         {"Short", "Unknown 0x67010002", "-2"},
                         {"Binary", " PR_ENTRYID ", binary},
                         {"Bool", " PR_HASATTACH ", "TRUE"},
                         {"SysTime", " PR_CREATION_TIME ", "287454020 30408704"},
                         {"Unicode", " PR_BODY_W ", ""}}));
  ASSERT_EQ(hex.size(), plain.size()) << "filled again, not added to";
  EXPECT_EQ(hex[1][2], "0x000004d2");
  // Hex follows the width of the type: -2 as a 16-bit value is 0xfffe, while the 32-bit 1234 gets
  // eight digits, 0x000004d2.
  EXPECT_EQ(hex[2][2], "0xfffe");
  EXPECT_EQ(hex[3][2], binary) << "binary shows the same either way";
  EXPECT_EQ(hex[0], plain[0]);
  EXPECT_TRUE(boxes_.boxes().empty());
}

TEST_F(ListTestDialTest, AValueThatCouldNotBeReadShowsAsAnError) {
  SPropValue v{};
  // MAPI reports an unreadable property by putting PT_ERROR in the type half of its tag, so the
  // tag is 0x1000000a and the row shows it as unknown, with no value.
  v.ulPropTag = PROP_TAG(PT_ERROR, 0x1000);
  v.Value.err = MAPI_E_NOT_ENOUGH_MEMORY;
  object_->put(v);
  v = {};
  v.ulPropTag = PR_DISPLAY_NAME;
  v.Value.lpszA = const_cast<LPSTR>("Inbox");
  object_->put(v);
  char temp[MAX_PATH + 1] = {};
  GetTempPathA(sizeof temp, temp);
  // GetTempPathA ends the path with a backslash, so the name can follow directly.
  std::string traceFile = std::string(temp) + "list-trace.log";
  SetTraceMode("flushed", 2, traceFile.c_str());
  Rows rows;
  show([&](HWND, HWND list) { rows = rowsOf(list); });
  // Tracing is switched off before the file is read, and so that later tests do not write to it.
  SetTraceMode("none", 3, "");
  EXPECT_EQ(rows,
            (Rows{{"Error", "Unknown 0x1000000a", ""}, {"String", " PR_DISPLAY_NAME ", "Inbox"}}));
  EXPECT_TRUE(boxes_.boxes().empty());
  std::ifstream in(traceFile, std::ios::binary);
  std::string trace((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(trace.find("Error\tUnknown 0x1000000a : \n"), std::string::npos) << trace;
  // The name carries its own blanks, hence two spaces before the colon.
  EXPECT_NE(trace.find("String\t PR_DISPLAY_NAME  : Inbox\n"), std::string::npos) << trace;
}

TEST_F(ListTestDialTest, AnEmptyObjectOrAFailedReadLeavesTheListEmpty) {
  // The placeholder row makes an empty result prove that the callback ran and replaced it.
  Rows rows{{"not read"}};
  show([&](HWND, HWND list) { rows = rowsOf(list); });
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(boxes_.boxes().empty());

  object_->getFailures = {MAPI_E_NO_ACCESS};
  rows = {{"not read"}};
  show([&](HWND, HWND list) { rows = rowsOf(list); });
  EXPECT_TRUE(rows.empty());
  auto boxes = boxes_.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Unable to get properties 80070005");

  // Without its window the failure goes only to the trace.
  boxes_.clear();
  object_->getFailures = {MAPI_E_NO_ACCESS};
  ListTestDial hidden(object_.get());
  hidden.Fill();
  EXPECT_TRUE(boxes_.boxes().empty());
}

} // namespace
