// platform/ui/tests/ui_dialog_form_test.cpp - dialog templates read from Designer forms

#include "platform/ui/ui_dialog_form.h"

#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using platform::ui::DialogItemTemplate;
using platform::ui::DialogTemplate;
using platform::ui::readDialogForm;
using platform::ui::testing::UiTest;

// A form as Designer writes one, with widgets of every mapped kind; the group box holds
// two controls placed relative to it.
constexpr char kForm[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Options</class>
 <widget class="QDialog" name="Options">
  <property name="geometry"><rect><x>0</x><y>0</y><width>200</width><height>150</height></rect></property>
  <property name="windowTitle"><string>Compression Options</string></property>
  <property name="style" stdset="0"><string>WS_POPUP | WS_CAPTION|DS_MODALFRAME</string></property>
  <property name="exStyle" stdset="0"><string>WS_EX_TOOLWINDOW</string></property>
  <widget class="QPushButton" name="ok">
   <property name="geometry"><rect><x>10</x><y>120</y><width>50</width><height>14</height></rect></property>
   <property name="text"><string>&amp;Done</string></property>
   <property name="default"><bool>true</bool></property>
   <property name="controlId" stdset="0"><number>1</number></property>
   <property name="style" stdset="0"><string>WS_TABSTOP</string></property>
  </widget>
  <widget class="QGroupBox" name="group">
   <property name="geometry"><rect><x>5</x><y>5</y><width>190</width><height>60</height></rect></property>
   <property name="title"><string>When</string></property>
   <property name="controlId" stdset="0"><number>0</number></property>
   <widget class="QCheckBox" name="alert">
    <property name="geometry"><rect><x>5</x><y>10</y><width>100</width><height>10</height></rect></property>
    <property name="text"><string>Alert when done</string></property>
    <property name="controlId" stdset="0"><number>1014</number></property>
   </widget>
   <widget class="QRadioButton" name="daily">
    <property name="geometry"><rect><x>5</x><y>25</y><width>100</width><height>10</height></rect></property>
    <property name="text"><string>Daily</string></property>
    <property name="controlId" stdset="0"><number>1015</number></property>
    <property name="style" stdset="0"><string>WS_GROUP|0x00010000</string></property>
   </widget>
  </widget>
  <widget class="QLabel" name="label">
   <property name="geometry"><rect><x>10</x><y>70</y><width>40</width><height>9</height></rect></property>
   <property name="text"><string>Folder:</string></property>
   <property name="controlId" stdset="0"><number>0</number></property>
  </widget>
  <widget class="QLineEdit" name="folder">
   <property name="geometry"><rect><x>50</x><y>70</y><width>140</width><height>12</height></rect></property>
   <property name="text"><string>Inbox</string></property>
   <property name="readOnly"><bool>true</bool></property>
   <property name="controlId" stdset="0"><number>1020</number></property>
  </widget>
  <widget class="QComboBox" name="mode">
   <property name="geometry"><rect><x>10</x><y>85</y><width>80</width><height>40</height></rect></property>
   <property name="editable"><bool>true</bool></property>
   <property name="controlId" stdset="0"><number>1021</number></property>
  </widget>
  <widget class="QListWidget" name="servers">
   <property name="geometry"><rect><x>100</x><y>85</y><width>90</width><height>30</height></rect></property>
   <property name="enabled"><bool>false</bool></property>
   <property name="controlId" stdset="0"><number>1022</number></property>
  </widget>
  <widget class="QWidget" name="meter">
   <property name="geometry"><rect><x>70</x><y>120</y><width>120</width><height>10</height></rect></property>
   <property name="windowClass" stdset="0"><string>PlimMeter</string></property>
   <property name="controlId" stdset="0"><number>1023</number></property>
  </widget>
 </widget>
</ui>
)";

// One row of the expected table, with places relative to the dialog even for controls that the
// form nests in a group box.
struct ExpectedItem {
  int id;
  const char *className;
  const char *text;
  DWORD style;
  short x, y, cx, cy;
};

// Reads the whole sample form and compares every control exactly, so a style bit added by the
// reader would fail as surely as a missing one.
TEST(DialogForm, AFormBecomesATemplateWithIdsClassesTextsStylesAndPlaces) {
  DialogTemplate dialog;
  std::string why;
  ASSERT_TRUE(readDialogForm(kForm, dialog, &why)) << why;
  EXPECT_EQ(dialog.title, "Compression Options");
  // The form writes this list with spaces around one bar and none around the other; both spellings
  // must read the same.
  EXPECT_EQ(dialog.style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | DS_MODALFRAME));
  EXPECT_EQ(dialog.exStyle, static_cast<DWORD>(WS_EX_TOOLWINDOW));
  EXPECT_EQ(dialog.cx, 200);
  EXPECT_EQ(dialog.cy, 150);
  // Items come in document order, a group box directly before its children. Child places have the
  // box's origin added: the check box at 5,10 inside the box at 5,5 becomes 10,15. Widget
  // properties turn into style bits: default gives BS_DEFPUSHBUTTON, readOnly ES_READONLY,
  // editable CBS_DROPDOWN and enabled=false WS_DISABLED. The number 0x00010000 in the form is
  // WS_TABSTOP.
  const ExpectedItem expected[] = {
      {IDOK, "Button", "&Done", BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 120, 50, 14},
      {0, "Button", "When", BS_GROUPBOX, 5, 5, 190, 60},
      {1014, "Button", "Alert when done", BS_AUTOCHECKBOX, 10, 15, 100, 10},
      {1015, "Button", "Daily", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 10, 30, 100, 10},
      {0, "Static", "Folder:", SS_LEFT, 10, 70, 40, 9},
      {1020, "Edit", "Inbox", ES_READONLY, 50, 70, 140, 12},
      {1021, "ComboBox", "", CBS_DROPDOWN, 10, 85, 80, 40},
      {1022, "ListBox", "", WS_DISABLED, 100, 85, 90, 30},
      {1023, "PlimMeter", "", 0, 70, 120, 120, 10},
  };
  // Must be an ASSERT: the loop below indexes dialog.items by the length of the expected table.
  ASSERT_EQ(dialog.items.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const DialogItemTemplate &item = dialog.items[i];
    const ExpectedItem &want = expected[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(item.id, want.id);
    EXPECT_EQ(item.className, want.className);
    EXPECT_EQ(item.text, want.text);
    EXPECT_EQ(item.style, want.style);
    EXPECT_EQ(item.x, want.x);
    EXPECT_EQ(item.y, want.y);
    EXPECT_EQ(item.cx, want.cx);
    EXPECT_EQ(item.cy, want.cy);
  }
}

// A form of one control, with `inner` as that control's properties (or the whole widget).
std::string formWith(const std::string &widgets) {
  // The widgets go in as raw XML right after the dialog's own geometry, so a caller can pass one
  // control, several in a row, or something that is not a control at all, such as a layout.
  return R"(<ui version="4.0"><widget class="QDialog" name="D">
    <property name="geometry"><rect><x>0</x><y>0</y><width>100</width><height>50</height></rect></property>)" +
         widgets + "</widget></ui>";
}

// Supplies a geometry for every control, so that a case fails for the fault it is about and not
// for a missing place. The properties text may also hold child widgets, which is how a group box
// gets its contents. Nothing is escaped, so the arguments must already be valid XML.
std::string control(const std::string &qtClass, const std::string &name,
                    const std::string &properties) {
  return "<widget class=\"" + qtClass + "\" name=\"" + name + "\">" +
         R"(<property name="geometry"><rect><x>1</x><y>2</y><width>30</width><height>10</height></rect></property>)" +
         properties + "</widget>";
}

// Gives the controlId property that the reader demands of a control. It is joined to other
// properties, or left out to provoke the missing id error.
std::string id(int value) {
  return R"(<property name="controlId" stdset="0"><number>)" + std::to_string(value) +
         "</number></property>";
}

// Runs forms with one fault each through the reader and checks three things together: the error
// code, a telling part of the reason, and that the caller's template was not touched. The
// duplicate inside a group box shows that ids must be unique over the whole dialog, not just among
// siblings.
TEST(DialogForm, BadFormsFailWithInvalidDataAndSayWhyLeavingTheTemplateAlone) {
  struct Case {
    const char *what;
    std::string form;
    const char *why; // part of the reason
  } cases[] = {
      {"not XML", "<ui><widget class=\"QDialog\"", "not XML"},
      {"not a form", "<html/>", "no <ui>"},
      {"no widget", "<ui version=\"4.0\"/>", "no widget"},
      {"a control without an id", formWith(control("QPushButton", "start", "")),
       "QPushButton \"start\": no controlId"},
      {"an id that is no number",
       formWith(
           control("QPushButton", "start",
                   R"(<property name="controlId" stdset="0"><string>IDOK</string></property>)")),
       "controlId is not a number"},
      {"an id used twice",
       formWith(control("QPushButton", "a", id(1040)) + control("QCheckBox", "b", id(1040))),
       "QCheckBox \"b\": controlId 1040 is used twice"},
      {"an id used twice inside a group box",
       formWith(control("QPushButton", "a", id(7)) +
                control("QGroupBox", "g", id(0) + control("QCheckBox", "b", id(7)))),
       "controlId 7 is used twice"},
      {"an unknown Qt class", formWith(control("QDial", "knob", id(5))),
       "QDial \"knob\": no window class"},
      {"an unknown style name",
       formWith(control(
           "QPushButton", "a",
           id(5) +
               R"(<property name="style" stdset="0"><string>WS_TABSTOP|BS_FLAT</string></property>)")),
       "unknown style \"BS_FLAT\""},
      {"a control without geometry",
       formWith("<widget class=\"QLabel\" name=\"bare\">" + id(0) + "</widget>"),
       "QLabel \"bare\": no geometry"},
      {"a layout",
       formWith("<layout class=\"QVBoxLayout\" name=\"l\"><item>" + control("QLabel", "x", id(0)) +
                "</item></layout>"),
       "laid out by a layout"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    DialogTemplate dialog;
    // A marker that a half-finished read would overwrite. In the duplicate id cases a good control
    // comes before the bad one, so a reader that filled the caller's template as it went would
    // also leave an item behind.
    dialog.title = "untouched";
    std::string why;
    // Every case expects the same code, so without this reset the code left by one case could make
    // the next one pass.
    SetLastError(0);
    EXPECT_FALSE(readDialogForm(c.form, dialog, &why));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    // Looks for a part of the reason, which leaves the rest of the wording free to change. For a
    // faulty control the part often includes the Qt class and widget name, so the message must
    // lead to the right widget.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(dialog.title, "untouched");
    EXPECT_TRUE(dialog.items.empty());
  }
}

// The ids 0 and -1 are exempt from the uniqueness rule, as labels that no code looks up commonly
// share them. Any other repeated id is refused, as the 1040 and 7 cases above show.
TEST(DialogForm, StaticIdsMayRepeat) {
  DialogTemplate dialog;
  std::string why;
  ASSERT_TRUE(readDialogForm(
      formWith(control("QLabel", "a", id(0)) + control("QLabel", "b", id(0)) +
               control("QLabel", "c", id(-1)) + control("QLabel", "d", id(-1))),
      dialog, &why))
      << why;
  EXPECT_EQ(dialog.items.size(), 4u);
}

TEST(DialogForm, FilesAreReadAndAMissingOneIsFileNotFound) {
  std::string path = ::testing::TempDir() + "ui_dialog_form_test.ui";
  {
    // The inner block ends the stream's life, which flushes and closes the file before it is read.
    std::ofstream file(path);
    file << kForm;
  }
  DialogTemplate dialog;
  // Called without a reason string, so that argument is optional.
  EXPECT_TRUE(platform::ui::readDialogFormFile(path, dialog));
  EXPECT_EQ(dialog.items.size(), 9u);
  // Removing the file makes the same path serve as the missing one below.
  std::remove(path.c_str());

  std::string why;
  SetLastError(0);
  EXPECT_FALSE(platform::ui::readDialogFormFile(path, dialog, &why));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(why.find(path), std::string::npos);
  // The nine items from the first read are still there: a failed read leaves an already filled
  // template as it was.
  EXPECT_EQ(dialog.items.size(), 9u);
}

// A kept form makes the same dialog as a template in code: controls found by id, clicks
// arriving as WM_COMMAND with the form's ids.
HINSTANCE const kFormModule = reinterpret_cast<HINSTANCE>(0x4321);
constexpr int kFormDialog = 301;
// The dialog procedure is a plain function and cannot capture, so it reaches the test's vector
// through this pointer. The test sets it before the dialog runs and clears it afterwards, because
// the vector is a local.
std::vector<int> *gCommands = nullptr;

// Records clicks by control id and ends the dialog on IDOK, with a result that tells whether box
// 1014 was checked at that moment.
INT_PTR formDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG)
    return TRUE;
  if (message != WM_COMMAND)
    return FALSE;
  // WM_COMMAND packs the notification code in the high word of wParam and the control id in the
  // low word.
  if (HIWORD(wParam) == BN_CLICKED)
    gCommands->push_back(LOWORD(wParam));
  if (LOWORD(wParam) == IDOK)
    EndDialog(hwnd, IsDlgButtonChecked(hwnd, 1014) ? 55 : 66);
  return TRUE;
}

using DialogFormRun = UiTest;

TEST_F(DialogFormRun, AKeptFormRunsAsAModalDialogDrivenById) {
  std::vector<int> commands;
  gCommands = &commands;
  ASSERT_TRUE(platform::ui::addDialogForm(kFormModule, kFormDialog, kForm));
  std::string folder, title;
  // Starts as the opposite of what is expected, so the final check fails if the callback never
  // ran.
  bool listEnabled = true;
  // Queued before DialogBoxParamA, since that call does not return until the dialog has ended.
  driver().whenDialogShows([&](HWND dialog) {
    title = driver().text(dialog);
    folder = driver().text(GetDlgItem(dialog, 1020));
    listEnabled = driver().isEnabled(GetDlgItem(dialog, 1022));
    // The order decides the result: the box is checked first, so the click on IDOK finds it set
    // and ends the dialog with 55; the other way round it would be 66.
    driver().click(GetDlgItem(dialog, 1014));
    driver().click(GetDlgItem(dialog, IDOK));
  });
  // The registered class the form names must exist, as for a template in code.
  WNDCLASSA meter{};
  meter.lpfnWndProc = DefWindowProcA;
  meter.lpszClassName = "PlimMeter";
  RegisterClassA(&meter);
  INT_PTR result =
      DialogBoxParamA(kFormModule, MAKEINTRESOURCEA(kFormDialog), nullptr, formDialogProc, 0);
  EXPECT_EQ(result, 55);
  EXPECT_EQ(title, "Compression Options");
  EXPECT_EQ(folder, "Inbox");
  EXPECT_FALSE(listEnabled);
  // Both clicks must arrive, in the order made. IDOK is 1, the number the form gives its Done
  // button.
  EXPECT_EQ(commands, (std::vector<int>{1014, IDOK}));
  gCommands = nullptr;
}

TEST(DialogForm, AFormThatDoesNotReadIsNotKept) {
  // Clears any earlier code, so ERROR_INVALID_DATA must come from this call.
  SetLastError(0);
  // The XML is well formed and has the right root, but holds no widget. Id 302 is used nowhere
  // else here, so the lookup below cannot find a form kept by another test.
  EXPECT_FALSE(platform::ui::addDialogForm(kFormModule, 302, "<ui/>"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(platform::ui::findDialogTemplate(kFormModule, 302), nullptr);
}

} // namespace
