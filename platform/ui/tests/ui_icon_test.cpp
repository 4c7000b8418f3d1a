// platform/ui/tests/ui_icon_test.cpp - icon resources, window icons and icon statics

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_icon.h"
#include "platform/ui/ui_window.h"

#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/ui/tests/ui_test_images.h"

#include "platform/base/last_error.h"

#include <string>
#include <string_view>
#include <utility>

namespace {

using platform::ui::addIconResource;
using platform::ui::DialogTemplate;

// Registers icon images under invented module values, loads them through the Win32 calls and
// checks what a dialog or an icon static then draws. The handle from LoadIconA is what the
// messages pass around, while the driver's picture size tells whether an image is really shown.
// Each test starts from the same three registered ids, one of which holds bytes that are no image.
// Dialogs are made from a template in memory, so no resource file is needed.
const std::string_view kImage = platform::ui::testing::threeColumnPng();
const std::pair<int, int> kImageSize{3, 2};
const std::pair<int, int> kNoPicture{0, 0};

// Two different values are enough: an id registered under the first must not be found under the
// second.
const HINSTANCE kModule = reinterpret_cast<HINSTANCE>(0x1C0);
const HINSTANCE kOtherModule = reinterpret_cast<HINSTANCE>(0x2C0);
constexpr int kIcon = 128;
constexpr int kSecondIcon = 129;
constexpr int kBrokenIcon = 130;
constexpr int kIconStatic = 1001;
constexpr int kTextStatic = 1002;

class Icons : public platform::ui::testing::UiTest {
protected:
  void SetUp() override {
    UiTest::SetUp();
    addIconResource(kModule, kIcon, kImage);
    addIconResource(kModule, kSecondIcon, kImage);
    // Registering does not report the bad bytes; the error appears when LoadIconA is asked for the
    // icon.
    addIconResource(kModule, kBrokenIcon, "not an image");
  }

  // A modeless dialog of kModule with an icon static naming `iconText` and a text static.
  HWND makeDialog(const std::string &iconText) {
    DialogTemplate t;
    t.title = "Icons";
    t.cx = 100;
    t.cy = 60;
    // Both statics can carry "#128"; only SS_ICON makes that text name an icon, while SS_LEFT
    // shows it as it is.
    t.items = {{kIconStatic, "Static", iconText, SS_ICON, 0, 5, 5, 20, 20},
               {kTextStatic, "Static", "#128", SS_LEFT, 0, 30, 5, 60, 8}};
    return CreateDialogIndirectParamA(
        kModule, &t, nullptr,
        [](HWND, UINT message, WPARAM, LPARAM) -> INT_PTR { return message == WM_INITDIALOG; }, 0);
  }
};

TEST_F(Icons, AKeptIconLoadsAsOneSharedHandleThatDestroyIconLeavesUsable) {
  HICON icon = LoadIconA(kModule, MAKEINTRESOURCEA(kIcon));
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(LoadIconA(kModule, "#128"), icon);
  EXPECT_NE(LoadIconA(kModule, MAKEINTRESOURCEA(kSecondIcon)), icon);
  // Success is reported, yet the next load must give the same handle and the dialog below must
  // still draw it.
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_EQ(LoadIconA(kModule, MAKEINTRESOURCEA(kIcon)), icon);

  HWND dialog = makeDialog("");
  SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  EXPECT_EQ(driver().pictureSize(dialog), kImageSize) << "a destroyed shared icon still draws";
}

TEST_F(Icons, MissingOrUnreadableIconsFailWithTheirErrors) {
  struct Case {
    const char *what;
    HINSTANCE module;
    LPCSTR name;
    DWORD error;
  } cases[] = {
      {"unknown id", kModule, MAKEINTRESOURCEA(131), ERROR_RESOURCE_NAME_NOT_FOUND},
      {"another module's id", kOtherModule, MAKEINTRESOURCEA(kIcon), ERROR_RESOURCE_NAME_NOT_FOUND},
      {"a name, not an id", kModule, "PROGRAM", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"an id with trailing text", kModule, "#128x", ERROR_RESOURCE_NAME_NOT_FOUND},
      {"no name", kModule, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"an image Qt cannot read", kModule, MAKEINTRESOURCEA(kBrokenIcon),
       ERROR_RESOURCE_DATA_NOT_FOUND},
  };
  for (const Case &c : cases) {
    // Cleared before each call so that an error left by the previous case cannot pass for this
    // one's.
    SetLastError(0);
    EXPECT_EQ(LoadIconA(c.module, c.name), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // A real address that was never handed out as an icon, so DestroyIcon has to recognise its own
  // handles.
  int notAnIcon = 0;
  SetLastError(0);
  EXPECT_FALSE(DestroyIcon(reinterpret_cast<HICON>(&notAnIcon)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_CURSOR_HANDLE));
}

TEST_F(Icons, SetIconGivesTheWindowItsIconsAndGetIconAnswersThem) {
  HICON big = LoadIconA(kModule, MAKEINTRESOURCEA(kIcon));
  HICON small = LoadIconA(kModule, MAKEINTRESOURCEA(kSecondIcon));
  ASSERT_TRUE(big && small);
  HWND dialog = makeDialog("");
  auto iconOf = [&](WPARAM size) {
    return reinterpret_cast<HICON>(SendMessageA(dialog, WM_GETICON, size, 0));
  };
  // WM_SETICON answers with the icon held before in that size, which is null the first time.
  auto setIcon = [&](WPARAM size, HICON icon) {
    return reinterpret_cast<HICON>(
        SendMessageA(dialog, WM_SETICON, size, reinterpret_cast<LPARAM>(icon)));
  };
  EXPECT_EQ(iconOf(ICON_BIG), nullptr);
  EXPECT_EQ(driver().pictureSize(dialog), kNoPicture);

  EXPECT_EQ(setIcon(ICON_BIG, big), nullptr);
  EXPECT_EQ(iconOf(ICON_BIG), big);
  EXPECT_EQ(iconOf(ICON_SMALL), nullptr) << "each size keeps its own icon";
  EXPECT_EQ(driver().pictureSize(dialog), kImageSize);

  EXPECT_EQ(setIcon(ICON_SMALL, small), nullptr);
  EXPECT_EQ(iconOf(ICON_SMALL), small);
  // Asking for ICON_SMALL2 gives the icon set as ICON_SMALL.
  EXPECT_EQ(iconOf(ICON_SMALL2), small);
  EXPECT_EQ(setIcon(ICON_BIG, small), big) << "the icon it replaced";
  EXPECT_EQ(iconOf(ICON_BIG), small);

  // Both sizes are cleared before the picture is checked, since either could still supply one.
  setIcon(ICON_BIG, nullptr);
  setIcon(ICON_SMALL, nullptr);
  EXPECT_EQ(driver().pictureSize(dialog), kNoPicture);
}

TEST_F(Icons, AnIconStaticShowsTheIconItsTemplateNamesOrThatSetIconGives) {
  HICON icon = LoadIconA(kModule, MAKEINTRESOURCEA(kIcon));
  HICON second = LoadIconA(kModule, MAKEINTRESOURCEA(kSecondIcon));
  HWND dialog = makeDialog("#128");
  HWND picture = GetDlgItem(dialog, kIconStatic);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(picture, STM_GETICON, 0, 0)), icon);
  EXPECT_EQ(driver().pictureSize(picture), kImageSize);
  EXPECT_EQ(driver().pictureSize(GetDlgItem(dialog, kTextStatic)), kNoPicture);
  EXPECT_EQ(driver().text(GetDlgItem(dialog, kTextStatic)), "#128") << "a text static keeps text";

  // STM_SETICON takes the icon in wParam, unlike WM_SETICON above, which takes it in lParam.
  EXPECT_EQ(reinterpret_cast<HICON>(
                SendMessageA(picture, STM_SETICON, reinterpret_cast<WPARAM>(second), 0)),
            icon);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageA(picture, STM_GETICON, 0, 0)), second);
  SendMessageA(picture, STM_SETICON, 0, 0);
  EXPECT_EQ(driver().pictureSize(picture), kNoPicture);

  // Id 131 is not registered, so the static names an icon that cannot be loaded.
  HWND missing = makeDialog("#131");
  ASSERT_NE(missing, nullptr) << "a missing icon leaves the static empty, the dialog is made";
  EXPECT_EQ(SendMessageA(GetDlgItem(missing, kIconStatic), STM_GETICON, 0, 0), 0);
  EXPECT_EQ(driver().pictureSize(GetDlgItem(missing, kIconStatic)), kNoPicture);
}

} // namespace
