// platform/ui/tests/ui_menu_test.cpp - menus, the system menu and the status bar

#include "platform/ui/ui_menu.h"

#include "platform/ui/tests/ui_test_fixture.h"
#include "platform/ui/ui_menu_driver.h"
#include "platform/ui/ui_status_bar.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

using platform::ui::MenuDriver;
using platform::ui::testing::UiTest;
using MenuTest = UiTest;

// One message as the window got it. For WM_HELP the two parameters are filled in from the HELPINFO
// structure instead.
struct MenuMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
// Global, because a window procedure has no test object to write to. menuWindow() empties it.
std::vector<MenuMessage> gMenuSeen;
// What the window does when a popup is about to show: grays command 202.
bool gGrayOnInit = false;

// Records the menu messages in order and then leaves each message to DefWindowProcA, whose
// defaults the tests rely on, such as closing the window on SC_CLOSE.
LRESULT menuRecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_HELP) {
    // lParam points to a structure that belongs to the sender, so the command id and the menu
    // handle are copied out while the message is being handled.
    auto *info = reinterpret_cast<const HELPINFO *>(lParam);
    gMenuSeen.push_back({message, static_cast<WPARAM>(info->iCtrlId),
                         reinterpret_cast<LPARAM>(info->hItemHandle)});
    EXPECT_EQ(info->iContextType, HELPINFO_MENUITEM);
  }
  if (message == WM_COMMAND || message == WM_SYSCOMMAND || message == WM_INITMENUPOPUP ||
      message == WM_MENUSELECT) {
    gMenuSeen.push_back({message, wParam, lParam});
    // wParam is the popup about to open. Graying the item at this point takes effect before the
    // popup is shown; in a popup without command 202 nothing is found to gray.
    if (message == WM_INITMENUPOPUP && gGrayOnInit)
      EnableMenuItem(reinterpret_cast<HMENU>(wParam), 202, MF_BYCOMMAND | MF_GRAYED);
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

// Creates a window of the recording class. A second RegisterClassA call for the same name fails,
// which does no harm since the class is still there. The records are cleared after creation, so
// calling this again in the middle of a test also drops what was seen so far.
HWND menuWindow() {
  WNDCLASSA wc{};
  wc.lpfnWndProc = menuRecordingProc;
  wc.lpszClassName = "PlimMenuTestWindow";
  RegisterClassA(&wc); // kept for the process once registered
  HWND hwnd = CreateWindowExA(0, "PlimMenuTestWindow", "Menus", WS_OVERLAPPEDWINDOW, 10, 10, 400,
                              300, nullptr, nullptr, nullptr, nullptr);
  gMenuSeen.clear();
  gGrayOnInit = false;
  return hwnd;
}

// The flags decide whether item is a position or a command id. Texts are cut to 63 characters.
std::string menuString(HMENU menu, UINT item, UINT flags) {
  char buffer[64];
  GetMenuStringA(menu, item, buffer, sizeof buffer, flags);
  return buffer;
}

// File (Open 201, separator, Recent > Last 203), Tools (Batch 202, checked Trace 204).
HMENU toolsBar(HMENU *tools = nullptr) {
  HMENU bar = CreateMenu();
  HMENU file = CreatePopupMenu();
  HMENU recent = CreatePopupMenu();
  HMENU toolsMenu = CreatePopupMenu();
  AppendMenuA(file, MF_STRING, 201, "&Open...\tCtrl+O");
  AppendMenuA(file, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(recent, MF_STRING, 203, "&Last");
  // With MF_POPUP the third argument is the submenu's handle and not a command id. The submenu
  // then belongs to its parent menu and is destroyed with it.
  AppendMenuA(file, MF_POPUP, reinterpret_cast<UINT_PTR>(recent), "&Recent");
  AppendMenuA(toolsMenu, MF_STRING, 202, "Batch Com&pression");
  AppendMenuA(toolsMenu, MF_STRING | MF_CHECKED, 204, "&Trace");
  AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
  AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(toolsMenu), "&Tools");
  // Callers that need the Tools popup itself pass a pointer; the others reach everything through
  // the bar.
  if (tools)
    *tools = toolsMenu;
  return bar;
}

TEST_F(MenuTest, ItemsAreFoundByPositionAndByCommandThroughSubmenus) {
  HMENU tools = nullptr;
  HMENU bar = toolsBar(&tools);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(GetMenuItemCount(bar), 2);
  HMENU file = GetSubMenu(bar, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(GetSubMenu(bar, 1), tools);
  // The bar has positions 0 and 1 only.
  EXPECT_EQ(GetSubMenu(bar, 2), nullptr);
  EXPECT_EQ(GetMenuItemCount(file), 3);
  EXPECT_EQ(GetMenuItemID(file, 0), 201u);
  EXPECT_EQ(GetMenuItemID(file, 1), 0u);                     // separator
  EXPECT_EQ(GetMenuItemID(file, 2), static_cast<UINT>(-1)); // popup
  EXPECT_EQ(GetMenuItemID(file, 9), static_cast<UINT>(-1));
  EXPECT_EQ(menuString(bar, 1, MF_BYPOSITION), "&Tools");
  EXPECT_EQ(menuString(bar, 203, MF_BYCOMMAND), "&Last"); // two levels down
  EXPECT_EQ(menuString(file, 201, MF_BYCOMMAND), "&Open...\tCtrl+O");
  // Without a buffer the full length comes back: 8 characters for "&Open...", 1 for the tab and 6
  // for "Ctrl+O" make 15.
  EXPECT_EQ(GetMenuStringA(file, 201, nullptr, 0, MF_BYCOMMAND), 15);
  char small[4];
  // Four bytes hold three characters and the NUL, and the result counts what was copied.
  EXPECT_EQ(GetMenuStringA(file, 201, small, sizeof small, MF_BYCOMMAND), 3);
  EXPECT_STREQ(small, "&Op");
  EXPECT_EQ(GetMenuState(bar, 204, MF_BYCOMMAND), MF_CHECKED);
  EXPECT_EQ(GetMenuState(file, 2, MF_BYPOSITION), MF_POPUP);
  EXPECT_EQ(GetMenuState(file, 1, MF_BYPOSITION), MF_SEPARATOR);

  // Set to 0 first, so that the code read below must come from the failing call.
  SetLastError(0);
  EXPECT_EQ(GetMenuState(bar, 999, MF_BYCOMMAND), static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MENU_ITEM_NOT_FOUND));

  // Insert before a position and before a command.
  ASSERT_TRUE(InsertMenuA(tools, 0, MF_BYPOSITION | MF_STRING, 205, "First"));
  // The call names the bar, but command 204 lives in Tools, so the new item goes there, just
  // before Trace.
  ASSERT_TRUE(InsertMenuA(bar, 204, MF_BYCOMMAND | MF_STRING, 206, "Before trace"));
  // Position -1 means after the last item.
  ASSERT_TRUE(InsertMenuA(tools, static_cast<UINT>(-1), MF_BYPOSITION | MF_STRING, 207, "Last"));
  std::vector<UINT> ids;
  for (int i = 0; i < GetMenuItemCount(tools); ++i)
    ids.push_back(GetMenuItemID(tools, i));
  // Tools started as 202, 204. Inserting 205 at position 0, 206 before 204 and 207 at the end
  // gives this order.
  EXPECT_EQ(ids, (std::vector<UINT>{205, 202, 206, 204, 207}));

  // Deleting by command searches the submenus as well, so the bar serves as the starting point
  // again.
  ASSERT_TRUE(DeleteMenu(bar, 206, MF_BYCOMMAND));
  EXPECT_EQ(GetMenuItemCount(tools), 4);
  HMENU recent = GetSubMenu(file, 2);
  ASSERT_TRUE(DeleteMenu(file, 2, MF_BYPOSITION)); // destroys the submenu too
  EXPECT_FALSE(IsMenu(recent));
  // Two items are left in File, so position 7 does not exist.
  EXPECT_FALSE(DeleteMenu(file, 7, MF_BYPOSITION));

  // Destroying the bar takes its popups along, which is why the handle of Tools is dead as well.
  ASSERT_TRUE(DestroyMenu(bar));
  EXPECT_FALSE(IsMenu(bar));
  EXPECT_FALSE(IsMenu(tools));
  SetLastError(0);
  EXPECT_EQ(GetMenuItemCount(bar), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
}

TEST_F(MenuTest, EnableAndCheckReturnTheStateBefore) {
  HMENU bar = toolsBar();
  struct Case {
    const char *name;
    UINT item;
    UINT flags;
    BOOL before;
    UINT stateAfter;
  };
  // The rows run in order on one menu, and each of the first three starts from the state the row
  // before it left: 202 goes from enabled to grayed, to disabled and back to enabled. The last row
  // shows that a missing item gives -1 both times.
  const Case enables[] = {
      {"gray an enabled item", 202, MF_BYCOMMAND | MF_GRAYED, MF_ENABLED, MF_GRAYED},
      {"disable a grayed item", 202, MF_BYCOMMAND | MF_DISABLED, MF_GRAYED, MF_DISABLED},
      {"enable again", 202, MF_BYCOMMAND | MF_ENABLED, MF_DISABLED, 0},
      {"a popup by position", 0, MF_BYPOSITION | MF_GRAYED, MF_ENABLED, MF_GRAYED | MF_POPUP},
      {"no such item", 998, MF_BYCOMMAND | MF_GRAYED, -1, static_cast<UINT>(-1)},
  };
  for (const Case &c : enables) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EnableMenuItem(bar, c.item, c.flags), c.before);
    // Only the addressing flag is passed on. MF_BYCOMMAND is 0, so masking with MF_BYPOSITION
    // covers both ways of naming an item.
    EXPECT_EQ(GetMenuState(bar, c.item, c.flags & MF_BYPOSITION), c.stateAfter);
  }
  // The result is the state before the call, so the first call reports checked and the same call
  // repeated reports unchecked.
  EXPECT_EQ(CheckMenuItem(bar, 204, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
  EXPECT_EQ(CheckMenuItem(bar, 204, MF_BYCOMMAND | MF_UNCHECKED), MF_UNCHECKED);
  EXPECT_EQ(CheckMenuItem(bar, 202, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
  EXPECT_EQ(GetMenuState(bar, 202, MF_BYCOMMAND), MF_CHECKED);
  EXPECT_EQ(CheckMenuItem(bar, 998, MF_BYCOMMAND | MF_CHECKED), static_cast<DWORD>(-1));
  // This bar was never given to a window, so no window destroys it.
  DestroyMenu(bar);
}

TEST_F(MenuTest, ClickingAnItemPostsItsCommandAfterTheMenuInitialised) {
  HWND hwnd = menuWindow();
  HMENU tools = nullptr;
  HMENU bar = toolsBar(&tools);
  ASSERT_TRUE(SetMenu(hwnd, bar));
  EXPECT_EQ(GetMenu(hwnd), bar);
  ShowWindow(hwnd, SW_SHOW);
  // Drops whatever setting the bar and showing the window sent, so the records begin with the
  // click.
  gMenuSeen.clear();
  MenuDriver menus;
  // The path uses the texts as shown, without the ampersands: "Batch Com&pression" is found as
  // "Batch Compression".
  ASSERT_TRUE(menus.click(hwnd, {"Tools", "Batch Compression"}));
  // Highlight messages depend on the way through the menus. Without them just the popup's opening
  // and the command remain.
  std::erase_if(gMenuSeen, [](const MenuMessage &m) { return m.message == WM_MENUSELECT; });
  ASSERT_EQ(gMenuSeen.size(), 2u);
  EXPECT_EQ(gMenuSeen[0].message, WM_INITMENUPOPUP);
  EXPECT_EQ(reinterpret_cast<HMENU>(gMenuSeen[0].wParam), tools);
  EXPECT_EQ(gMenuSeen[0].lParam, MAKELPARAM(1, 0)); // second of the bar, not the system menu
  EXPECT_EQ(gMenuSeen[1].message, WM_COMMAND);
  // The high word is 0 for a choice made in a menu.
  EXPECT_EQ(gMenuSeen[1].wParam, MAKEWPARAM(202, 0));

  // Highlighting names the item and its menu; closing the menus says so.
  gMenuSeen.clear();
  ASSERT_TRUE(menus.hover(hwnd, {"Tools", "Trace"}));
  ASSERT_FALSE(gMenuSeen.empty());
  EXPECT_EQ(gMenuSeen.back().message, WM_MENUSELECT);
  // The high word carries the item's state, and Trace was created checked.
  EXPECT_EQ(gMenuSeen.back().wParam, MAKEWPARAM(204, MF_CHECKED));
  EXPECT_EQ(reinterpret_cast<HMENU>(gMenuSeen.back().lParam), tools);
  // F1 there asks the window for help on that command.
  ASSERT_TRUE(menus.pressHelp(hwnd));
  ASSERT_FALSE(gMenuSeen.empty());
  EXPECT_EQ(gMenuSeen.back().message, WM_HELP);
  // menuRecordingProc stored the command id and the menu from HELPINFO in these two fields.
  EXPECT_EQ(gMenuSeen.back().wParam, 204u);
  EXPECT_EQ(reinterpret_cast<HMENU>(gMenuSeen.back().lParam), tools);
  menus.closeAll();
  ASSERT_FALSE(gMenuSeen.empty());
  EXPECT_EQ(gMenuSeen.back().message, WM_MENUSELECT);
  // A flag word of 0xFFFF together with a null menu is the sign that the menus have closed.
  EXPECT_EQ(HIWORD(gMenuSeen.back().wParam), 0xFFFF);
  EXPECT_EQ(gMenuSeen.back().lParam, 0);

  // By id, two popups down; the shortcut text is not part of the shown text.
  gMenuSeen.clear();
  // The overload with an id finds its own way through File and Recent to the item.
  ASSERT_TRUE(menus.click(hwnd, 203u));
  ASSERT_FALSE(gMenuSeen.empty());
  EXPECT_EQ(gMenuSeen.back().message, WM_COMMAND);
  EXPECT_EQ(gMenuSeen.back().wParam, MAKEWPARAM(203, 0));
  // The ampersand and everything from the tab on are left out of "&Open...\tCtrl+O".
  EXPECT_EQ(menus.item(hwnd, 201).text, "Open...");

  // A grayed item cannot be clicked; nothing reaches the window.
  EnableMenuItem(bar, 202, MF_BYCOMMAND | MF_GRAYED);
  gMenuSeen.clear();
  EXPECT_FALSE(menus.click(hwnd, {"Tools", "Batch Compression"}));
  // Closes whatever the refused click may have left open, so the next attempt starts from the bar.
  menus.closeAll();
  for (const MenuMessage &m : gMenuSeen)
    EXPECT_NE(m.message, WM_COMMAND);
  EXPECT_FALSE(menus.click(hwnd, {"Tools", "No such item"}));
  menus.closeAll();
}

TEST_F(MenuTest, AWindowMayChangeItemsWhenTheirPopupOpens) {
  HWND hwnd = menuWindow();
  HMENU bar = toolsBar();
  SetMenu(hwnd, bar);
  ShowWindow(hwnd, SW_SHOW);
  MenuDriver menus;
  // Before any popup opens, the items show the state they were created with.
  EXPECT_TRUE(menus.item(hwnd, 202).enabled);
  EXPECT_TRUE(menus.item(hwnd, 204).checked);
  // From now on the window procedure grays 202 each time a popup is about to open.
  gGrayOnInit = true;
  ASSERT_TRUE(menus.open(hwnd, {"Tools"}));
  // Read while Tools is open, so it reflects what the window changed during WM_INITMENUPOPUP.
  MenuDriver::Item batch = menus.item(hwnd, 202);
  EXPECT_TRUE(batch.found);
  EXPECT_FALSE(batch.enabled);
  EXPECT_EQ(batch.text, "Batch Compression");
  menus.closeAll();
  // An unknown id is reported through found.
  EXPECT_FALSE(menus.item(hwnd, 999).found);
}

TEST_F(MenuTest, SetMenuPutsTheBarAboveTheControlsAndGoesWithTheWindow) {
  HWND hwnd = menuWindow();
  HWND button = CreateWindowExA(0, "Button", "OK", WS_CHILD | WS_VISIBLE, 5, 7, 80, 20, hwnd,
                                reinterpret_cast<HMENU>(1), nullptr, nullptr);
  RECT before{};
  GetWindowRect(hwnd, &before);
  HMENU bar = toolsBar();
  ASSERT_TRUE(SetMenu(hwnd, bar));
  RECT after{};
  GetWindowRect(hwnd, &after);
  RECT buttonRect{};
  GetWindowRect(button, &buttonRect);
  // The window grows by the height of the bar instead of taking the space from the controls. The
  // same number is checked against the button's movement below.
  int grown = (after.bottom - after.top) - (before.bottom - before.top);
  EXPECT_GT(grown, 0);
  HWND other = menuWindow();
  HMENU second = CreateMenu();
  EXPECT_FALSE(SetMenu(other, bar)); // a bar belongs to one window
  // A popup menu cannot serve as a bar.
  EXPECT_FALSE(SetMenu(other, CreatePopupMenu()));
  ASSERT_TRUE(SetMenu(hwnd, second)); // the old bar is taken off, not destroyed
  EXPECT_TRUE(IsMenu(bar));
  EXPECT_EQ(GetMenu(hwnd), second);
  ASSERT_TRUE(SetMenu(hwnd, nullptr));
  EXPECT_EQ(GetMenu(hwnd), nullptr);
  RECT back{};
  GetWindowRect(hwnd, &back);
  EXPECT_EQ(back.bottom - back.top, before.bottom - before.top);
  RECT buttonBack{};
  GetWindowRect(button, &buttonBack);
  // Both positions are on the screen, so taking the bar off moved the button up by exactly the
  // bar's height.
  EXPECT_EQ(buttonRect.top - buttonBack.top, grown);

  // Put back on, so that the bar belongs to the window again when the window is destroyed.
  ASSERT_TRUE(SetMenu(hwnd, bar));
  DestroyWindow(hwnd);
  driver().processEvents();
  EXPECT_FALSE(IsMenu(bar));
  // This bar had been taken off before, so it outlives the window and the test has to destroy it.
  EXPECT_TRUE(IsMenu(second));
  DestroyMenu(second);
  // The handle is no longer a window, so both calls must fail quietly.
  EXPECT_FALSE(DrawMenuBar(hwnd));
  EXPECT_EQ(GetMenu(hwnd), nullptr);
}

TEST_F(MenuTest, SystemMenuItemsSendSysCommandsWithTheirDefaults) {
  HWND hwnd = menuWindow();
  ShowWindow(hwnd, SW_SHOW);
  // FALSE gives the window's own system menu, which can be changed. Asking again must return the
  // same handle, or changes would be lost.
  HMENU system = GetSystemMenu(hwnd, FALSE);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(GetSystemMenu(hwnd, FALSE), system);
  EXPECT_EQ(GetMenuItemID(system, GetMenuItemCount(system) - 1), static_cast<UINT>(SC_CLOSE));
  ASSERT_TRUE(AppendMenuA(system, MF_SEPARATOR, 0, nullptr));
  // Ids of added items must stay below 0xF000, where the system's own SC_ commands begin. The low
  // four bits are left clear because Windows uses them itself in WM_SYSCOMMAND.
  ASSERT_TRUE(AppendMenuA(system, MF_STRING, 0x10, "&About..."));
  MenuDriver menus;
  EXPECT_EQ(menus.systemItem(hwnd, 0x10).text, "About...");
  gMenuSeen.clear();
  ASSERT_TRUE(menus.clickSystem(hwnd, 0x10));
  std::erase_if(gMenuSeen, [](const MenuMessage &m) { return m.message == WM_MENUSELECT; });
  ASSERT_EQ(gMenuSeen.size(), 2u);
  EXPECT_EQ(gMenuSeen[0].message, WM_INITMENUPOPUP);
  EXPECT_EQ(HIWORD(gMenuSeen[0].lParam), 1); // the system menu
  EXPECT_EQ(gMenuSeen[1].message, WM_SYSCOMMAND);
  EXPECT_EQ(gMenuSeen[1].wParam, 0x10u);
  // The default procedure does nothing with an id it does not know, so the window is still there.
  EXPECT_TRUE(IsWindow(hwnd));

  // Revert gives the default items back.
  EXPECT_EQ(GetSystemMenu(hwnd, TRUE), nullptr);
  EXPECT_FALSE(IsMenu(system));
  HMENU fresh = GetSystemMenu(hwnd, FALSE);
  EXPECT_FALSE(menus.systemItem(hwnd, 0x10).found);
  EXPECT_TRUE(menus.systemItem(hwnd, SC_MOVE).found);

  // Close's default: WM_CLOSE, which destroys the window.
  ASSERT_TRUE(menus.clickSystem(hwnd, SC_CLOSE));
  EXPECT_FALSE(IsWindow(hwnd));
  driver().processEvents();
  EXPECT_FALSE(IsMenu(fresh));
}

TEST_F(MenuTest, ADialogsSystemMenuHasMoveAndCloseOnly) {
  HWND dialog = CreateWindowExA(0, WC_DIALOG, "Box", WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 200,
                                100, nullptr, nullptr, nullptr, nullptr);
  HMENU system = GetSystemMenu(dialog, FALSE);
  std::vector<UINT> ids;
  for (int i = 0; i < GetMenuItemCount(system); ++i)
    ids.push_back(GetMenuItemID(system, i));
  // The 0 in the middle is the separator.
  EXPECT_EQ(ids, (std::vector<UINT>{SC_MOVE, 0, SC_CLOSE}));
}

// A window that opens its context menu where it is asked for, as a list page does.
struct ContextMenuWindow {
  // The members are static because a window procedure has no object. The test sets popup and flags
  // before each click and reads seen and tracked afterwards.
  static inline std::vector<MenuMessage> seen;
  static inline HMENU popup = nullptr;
  static inline UINT flags = 0;
  // Starts at -1, which is neither a command id nor TRUE or FALSE, so a menu that was never
  // tracked would show.
  static inline BOOL tracked = -1;

  static LRESULT proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CONTEXTMENU) {
      seen.push_back({message, wParam, lParam});
      // The place comes as two signed 16-bit halves. Without the cast to short, a point left of or
      // above the main screen would turn into a large positive number: 0xFFF6 is -10, not 65526.
      tracked = TrackPopupMenu(popup, flags, static_cast<short>(LOWORD(lParam)),
                               static_cast<short>(HIWORD(lParam)), 0, hwnd, nullptr);
      return 0;
    }
    if (message == WM_COMMAND || message == WM_INITMENUPOPUP)
      seen.push_back({message, wParam, lParam});
    return DefWindowProcA(hwnd, message, wParam, lParam);
  }
};

TEST_F(MenuTest, AContextMenuOpensWhereTheRightClickWasAndGivesItsCommand) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = ContextMenuWindow::proc;
  wc.lpszClassName = "PlimContextMenuTestWindow";
  RegisterClassA(&wc);
  HWND hwnd = CreateWindowExA(0, "PlimContextMenuTestWindow", "Results", WS_OVERLAPPEDWINDOW, 10,
                              10, 300, 200, nullptr, nullptr, nullptr, nullptr);
  HWND button = CreateWindowExA(0, "Button", "Remove", WS_CHILD | WS_VISIBLE, 20, 20, 100, 24,
                                hwnd, reinterpret_cast<HMENU>(1162), nullptr, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  HMENU popup = CreatePopupMenu();
  AppendMenuA(popup, MF_STRING, 301, "&Reassign");
  HMENU more = CreatePopupMenu();
  AppendMenuA(more, MF_STRING, 303, "&CSV...");
  AppendMenuA(popup, MF_POPUP, reinterpret_cast<UINT_PTR>(more), "&Export");
  AppendMenuA(popup, MF_STRING | MF_GRAYED, 302, "&Delete");
  ContextMenuWindow::popup = popup;
  ContextMenuWindow::seen.clear();
  MenuDriver menus;

  // With TPM_RETURNCMD the choice comes back and nothing is sent.
  ContextMenuWindow::flags = TPM_RETURNCMD | TPM_RIGHTBUTTON;
  // The choice is arranged before the click, because TrackPopupMenu returns only once the menu has
  // closed. Item 303 sits in the Export submenu, so the choice reaches nested items too.
  menus.choosePopupItem(303);
  ASSERT_TRUE(driver().rightClick(button));
  EXPECT_TRUE(menus.popupItemChosen());
  EXPECT_EQ(ContextMenuWindow::tracked, 303);
  // Gives a posted WM_COMMAND the chance to arrive, so that its absence below means something.
  driver().processEvents();
  ASSERT_FALSE(ContextMenuWindow::seen.empty());
  // The child's request reached its parent, naming the child and the click's place.
  EXPECT_EQ(ContextMenuWindow::seen[0].message, WM_CONTEXTMENU);
  EXPECT_EQ(ContextMenuWindow::seen[0].wParam, reinterpret_cast<WPARAM>(button));
  RECT place{};
  GetWindowRect(button, &place);
  // Unpacked with the same signed casts as in the window procedure, then compared with the
  // button's rectangle on the screen.
  POINT at{static_cast<short>(LOWORD(ContextMenuWindow::seen[0].lParam)),
           static_cast<short>(HIWORD(ContextMenuWindow::seen[0].lParam))};
  EXPECT_TRUE(at.x > place.left && at.x < place.right && at.y > place.top && at.y < place.bottom);
  for (const MenuMessage &m : ContextMenuWindow::seen)
    EXPECT_NE(m.message, WM_COMMAND);

  // Without it the command comes as WM_COMMAND once the menu has closed.
  ContextMenuWindow::seen.clear();
  // TPM_LEFTALIGN is 0, so no option is set and the result is only TRUE or FALSE, not the command.
  ContextMenuWindow::flags = TPM_LEFTALIGN;
  menus.choosePopupItem(301);
  ASSERT_TRUE(driver().rightClick(button));
  EXPECT_TRUE(menus.popupItemChosen());
  EXPECT_EQ(ContextMenuWindow::tracked, TRUE);
  // The command is posted and arrives only when events are processed.
  driver().processEvents();
  std::vector<UINT> messages;
  for (const MenuMessage &m : ContextMenuWindow::seen)
    messages.push_back(m.message);
  // Item 301 is in the top popup, so one popup opens and there is one WM_INITMENUPOPUP.
  EXPECT_EQ(messages, (std::vector<UINT>{WM_CONTEXTMENU, WM_INITMENUPOPUP, WM_COMMAND}));
  EXPECT_EQ(LOWORD(ContextMenuWindow::seen.back().wParam), 301);

  // A grayed item cannot be chosen; Escape chooses nothing.
  ContextMenuWindow::flags = TPM_RETURNCMD;
  // Delete was added grayed. The menu must close without a choice, and tracking returns 0.
  menus.choosePopupItem(302);
  ASSERT_TRUE(driver().rightClick(button));
  EXPECT_FALSE(menus.popupItemChosen());
  EXPECT_EQ(ContextMenuWindow::tracked, 0);
  // Id 0 stands for leaving the menu with Escape.
  menus.choosePopupItem(0);
  ASSERT_TRUE(driver().rightClick(button));
  EXPECT_EQ(ContextMenuWindow::tracked, 0);

  // A submenu or a bar is no popup of its own; a window is needed.
  EXPECT_FALSE(TrackPopupMenu(more, TPM_RETURNCMD, 0, 0, 0, hwnd, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
  EXPECT_FALSE(TrackPopupMenu(popup, 0, 0, 0, 0, reinterpret_cast<HWND>(0x7777), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // Takes the Export submenu with it.
  DestroyMenu(popup);
}

TEST_F(MenuTest, StatusBarSitsAtTheBottomAndShowsItsText) {
  HWND hwnd = menuWindow();
  ShowWindow(hwnd, SW_SHOW);
  // A control at the client area's origin. Its screen rectangle tells where the client area
  // begins, as GetClientRect always starts at 0, 0.
  HWND corner = CreateWindowExA(0, "Static", "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, hwnd,
                                reinterpret_cast<HMENU>(78), nullptr, nullptr);
  HWND status = CreateStatusWindowA(WS_VISIBLE, "Ready", hwnd, 77);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(GetDlgItem(hwnd, 77), status);
  EXPECT_EQ(driver().text(status), "Ready");
  RECT client{};
  GetClientRect(hwnd, &client);
  RECT bar{};
  GetWindowRect(status, &bar);
  RECT top{};
  GetWindowRect(corner, &top); // where the client area starts on the screen
  EXPECT_EQ(bar.right - bar.left, client.right);
  EXPECT_EQ(bar.left, top.left);
  // The bar's bottom edge, measured from the client area's origin, must equal the client height.
  EXPECT_EQ(bar.bottom - top.top, client.bottom);
  EXPECT_GT(bar.bottom - bar.top, 0);

  EXPECT_TRUE(SendMessageA(status, SB_SETTEXTA, 0, reinterpret_cast<LPARAM>("Compressing")));
  EXPECT_EQ(driver().text(status), "Compressing");
  EXPECT_EQ(SendMessageA(status, SB_GETTEXTLENGTHA, 0, 0), 11);
  // The bar has one part, number 0. Text for part 1 is refused and the text shown stays as it was.
  EXPECT_FALSE(SendMessageA(status, SB_SETTEXTA, 1, reinterpret_cast<LPARAM>("Part two")));
  EXPECT_EQ(driver().text(status), "Compressing");
  SetWindowTextA(status, "Done");
  char text[16];
  GetWindowTextA(status, text, sizeof text);
  EXPECT_STREQ(text, "Done");

  // Stays along the bottom, full width, when the window is resized.
  MoveWindow(hwnd, 10, 10, 500, 400, TRUE);
  // The bar is measured only after the events of the resize have been handled.
  driver().processEvents();
  GetClientRect(hwnd, &client);
  RECT moved{};
  GetWindowRect(status, &moved);
  EXPECT_EQ(moved.right - moved.left, client.right);
  // Read again after the resize, so that the new origin and the new client height belong together.
  GetWindowRect(corner, &top);
  EXPECT_EQ(moved.bottom - top.top, client.bottom);
}

TEST_F(MenuTest, ALibraryWithItsOwnCopyOfTheLayerAddsToOurMenus) {
  // As a client extension adds its command to the client's Tools menu.
  void *library = dlopen(UI_SECOND_COPY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // The function is looked up by name, so the call runs the library's own copy of the menu code on
  // a handle that ours created. Both copies have to understand the same handles.
  auto insert = reinterpret_cast<BOOL (*)(HMENU, UINT, UINT, const char *)>(
      dlsym(library, "plimSecondCopyInsertMenu"));
  ASSERT_NE(insert, nullptr);
  HWND hwnd = menuWindow();
  HMENU tools = nullptr;
  HMENU bar = toolsBar(&tools);
  SetMenu(hwnd, bar);
  ShowWindow(hwnd, SW_SHOW);
  // Position 1 lies between Batch Compression and Trace.
  ASSERT_TRUE(insert(tools, 1, 300, "From the &library"));
  EXPECT_EQ(GetMenuItemID(tools, 1), 300u);
  gMenuSeen.clear();
  MenuDriver menus;
  ASSERT_TRUE(menus.click(hwnd, {"Tools", "From the library"}));
  ASSERT_FALSE(gMenuSeen.empty());
  EXPECT_EQ(gMenuSeen.back().message, WM_COMMAND);
  // The library's item reaches our window like any other: the command goes to the window that owns
  // the bar.
  EXPECT_EQ(gMenuSeen.back().wParam, MAKEWPARAM(300, 0));
}

} // namespace
