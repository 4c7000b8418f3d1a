// platform/ui/tests/ui_list_view_test.cpp - the report view: items, selection, check boxes,
// sorting, virtual lists

#include "platform/ui/ui_list_view.h"

#include "platform/ui/tests/ui_view_test_parent.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using platform::ui::testing::SeenNotify;
using platform::ui::testing::ViewParentTest;

// Wraps the list view messages in small helpers. The base class supplies the parent window: notes_
// collects what the parent is sent, seen() picks the entries of one code, answer_ lets a test
// reply to a notification, and views_ acts as the user. Notes pile up until a test clears them.
class ListViewTest : public ViewParentTest {
protected:
  // Every list gets id 103, so when a test makes two of them, the id in a notification does not
  // tell them apart.
  HWND makeList(DWORD style = LVS_REPORT, std::vector<const char *> columns = {"Name", "Size"}) {
    HWND list = addControl(WC_LISTVIEWA, 103, style);
    for (size_t i = 0; i < columns.size(); ++i) {
      LVCOLUMNA column{};
      column.mask = LVCF_TEXT | LVCF_WIDTH;
      column.pszText = const_cast<LPSTR>(columns[i]);
      column.cx = 150;
      SendMessageA(list, LVM_INSERTCOLUMNA, i, reinterpret_cast<LPARAM>(&column));
    }
    return list;
  }
  // Returns the index at which the item landed, which may differ from the one asked for, or -1
  // when the list refuses it.
  static int insert(HWND list, int at, const char *text, LPARAM param) {
    LVITEMA item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = at;
    item.pszText = const_cast<LPSTR>(text);
    item.lParam = param;
    return static_cast<int>(
        SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  }
  // The row travels in wParam and only the column in the structure, so iItem and mask stay zero.
  static void setText(HWND list, int row, int sub, const char *text) {
    LVITEMA item{};
    item.iSubItem = sub;
    item.pszText = const_cast<LPSTR>(text);
    SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
  }
  // The buffer starts full of 'x'. If the control left out the NUL, the measured length would run
  // on through the filler and no longer match the returned one. The string's own terminator stops
  // the count at max.
  static std::string text(HWND list, int row, int sub, int max = 256) {
    std::string buffer(static_cast<size_t>(max), 'x');
    LVITEMA item{};
    item.iSubItem = sub;
    item.pszText = buffer.data();
    item.cchTextMax = max;
    auto n = SendMessageA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buffer.c_str()));
    return buffer.c_str();
  }
  static std::vector<std::string> column0(HWND list) {
    std::vector<std::string> out;
    int n = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < n; ++i)
      out.push_back(text(list, i, 0));
    return out;
  }
  // The search begins after the given row and does not include it. Pass -1 to start at the first
  // row; -1 comes back when no selected row is left.
  static int nextSelected(HWND list, int after) {
    return static_cast<int>(
        SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(after), LVNI_SELECTED));
  }
};

TEST_F(ListViewTest, ItemsKeepTheirTextsPerColumnAndDataWords) {
  HWND list = makeList();
  ASSERT_NE(list, nullptr);
  char className[32] = {};
  GetClassNameA(list, className, sizeof className);
  EXPECT_STREQ(className, "SysListView32");
  // The rows grow as beta; beta, delta; beta, gamma, delta; and last alpha, beta, gamma, delta.
  // Each returned index is the place at that moment, not the final one.
  EXPECT_EQ(insert(list, 0, "beta", 20), 0);
  EXPECT_EQ(insert(list, 99, "delta", 40), 1) << "past the end goes last";
  EXPECT_EQ(insert(list, 1, "gamma", 30), 1);
  EXPECT_EQ(insert(list, 0, "alpha", 10), 0);
  setText(list, 2, 1, "3 KB");
  EXPECT_EQ(column0(list), (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  EXPECT_EQ(text(list, 2, 1), "3 KB");
  EXPECT_EQ(text(list, 1, 1), "") << "a sub-item never set is empty";
  // Room for 4 gives three characters of "gamma" and the NUL.
  EXPECT_EQ(text(list, 2, 0, 4), "gam") << "cchTextMax-1 bytes and a NUL";
  LVITEMA item{};
  // Only the data word is asked for, so no text buffer is needed. Row 3 is delta, inserted with
  // 40.
  item.mask = LVIF_PARAM;
  item.iItem = 3;
  ASSERT_TRUE(SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(item.lParam, 40);
  char header[16] = {};
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.pszText = header;
  column.cchTextMax = sizeof header;
  ASSERT_TRUE(SendMessageA(list, LVM_GETCOLUMNA, 1, reinterpret_cast<LPARAM>(&column)));
  EXPECT_STREQ(header, "Size");
  EXPECT_EQ(column.cx, 150);

  EXPECT_TRUE(SendMessageA(list, LVM_DELETEITEM, 1, 0));
  EXPECT_EQ(column0(list), (std::vector<std::string>{"alpha", "gamma", "delta"}));
  EXPECT_EQ(text(list, 1, 1), "3 KB") << "the sub-items go with their item";
  // Out of range, as Windows answers.
  EXPECT_FALSE(SendMessageA(list, LVM_DELETEITEM, 3, 0));
  // Three rows are left after the deletion, so 3 is the first index out of range, and 5 and 7 lie
  // well past it.
  item.iItem = 7;
  EXPECT_FALSE(SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(SendMessageA(list, LVM_GETITEMTEXTA, 5, reinterpret_cast<LPARAM>(&item)), 0);
  EXPECT_TRUE(SendMessageA(list, LVM_DELETEALLITEMS, 0, 0));
  EXPECT_EQ(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0), 0);
  // Inserting, setting texts and deleting rows that were never selected or focused must not be
  // reported as state changes.
  EXPECT_TRUE(seen(LVN_ITEMCHANGED).empty()) << "no state changed";
}

TEST_F(ListViewTest, SelectionByTheUserAndByMessageReachesTheParent) {
  HWND list = makeList();
  for (int i = 0; i < 4; ++i)
    insert(list, i, ("item " + std::to_string(i)).c_str(), 100 + i);
  ASSERT_TRUE(views_.selectListItem(list, 1));
  auto changes = seen(LVN_ITEMCHANGED);
  bool selectedOne = false;
  // The loop looks for the notice in which row 1 goes from unselected to selected instead of
  // counting notices, so a separate one about the focus does no harm.
  for (const SeenNotify &n : changes)
    if (n.list.iItem == 1 && (n.list.uNewState & LVIS_SELECTED) &&
        !(n.list.uOldState & LVIS_SELECTED)) {
      selectedOne = true;
      EXPECT_EQ(n.list.lParam, 101);
      EXPECT_EQ(n.list.uChanged, LVIF_STATE);
      EXPECT_EQ(n.id, 103u);
    }
  EXPECT_TRUE(selectedOne);
  EXPECT_EQ(nextSelected(list, -1), 1);
  // The click moves the focus along with the selection, and the two are searched for with
  // different flags.
  EXPECT_EQ(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 1);

  // The third argument holds Ctrl, which adds row 3 and leaves row 1 selected.
  ASSERT_TRUE(views_.selectListItem(list, 3, true));
  EXPECT_EQ(nextSelected(list, 1), 3);
  EXPECT_EQ(nextSelected(list, 3), -1);
  EXPECT_EQ(SendMessageA(list, LVM_GETSELECTEDCOUNT, 0, 0), 2);

  // The notices of the two clicks are dropped, so that the count below covers the message alone.
  notes_.clear();
  LVITEMA state{};
  // stateMask names the bits to change and state gives their new values. Selected in the mask with
  // a zero state clears the selection and leaves the focus bit as it was.
  state.stateMask = LVIS_SELECTED;
  state.state = 0;
  SendMessageA(list, LVM_SETITEMSTATE, 3, reinterpret_cast<LPARAM>(&state));
  changes = seen(LVN_ITEMCHANGED);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].list.iItem, 3);
  EXPECT_TRUE(changes[0].list.uOldState & LVIS_SELECTED);
  EXPECT_FALSE(changes[0].list.uNewState & LVIS_SELECTED);
  EXPECT_EQ(nextSelected(list, -1), 1);

  // A click elsewhere moves a single selection.
  ASSERT_TRUE(views_.selectListItem(list, 0));
  // Rows 0 and -1 together show that row 1 lost its selection to the plain click.
  EXPECT_EQ(nextSelected(list, -1), 0);
  EXPECT_EQ(nextSelected(list, 0), -1);
  EnableWindow(list, FALSE);
  EXPECT_FALSE(views_.selectListItem(list, 2)) << "a disabled list ignores the user";
  EXPECT_EQ(nextSelected(list, -1), 0);
}

TEST_F(ListViewTest, ASingleSelectionListKeepsOneSelectedItemWhoeverSelects) {
  HWND list = makeList(LVS_REPORT | LVS_SINGLESEL);
  for (int i = 0; i < 3; ++i)
    insert(list, i, "row", i);
  // One structure serves both calls, because LVM_SETITEMSTATE takes the row from wParam. The
  // second call has to deselect row 0 by itself, with no click involved.
  LVITEMA state{};
  state.stateMask = LVIS_SELECTED;
  state.state = LVIS_SELECTED;
  SendMessageA(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
  SendMessageA(list, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&state));
  EXPECT_EQ(nextSelected(list, -1), 2);
  ASSERT_TRUE(views_.selectListItem(list, 1, true)); // Ctrl does not add in a single list
  EXPECT_EQ(nextSelected(list, -1), 1);
  EXPECT_EQ(SendMessageA(list, LVM_GETSELECTEDCOUNT, 0, 0), 1);
}

TEST_F(ListViewTest, CheckBoxesAreStateImagesThatTheUserTicks) {
  HWND list = makeList(LVS_REPORT, {"Server"});
  // One row is inserted before the style is set and one after. Both must end up with a box, so
  // setting the style has to reach the rows already there.
  insert(list, 0, "before", 1);
  // wParam is the mask of the extended styles to change and lParam their values, so other extended
  // styles would be kept.
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES, LVS_EX_CHECKBOXES);
  insert(list, 1, "after", 2);
  EXPECT_EQ(SendMessageA(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), LVS_EX_CHECKBOXES);
  // The state image index sits in bits 12 to 15 of the state: index 1 (0x1000) is an empty box,
  // index 2 (0x2000) a ticked one. ListView_GetCheckState shifts the index down and subtracts 1,
  // which gives 0 or 1.
  for (int i : {0, 1}) {
    EXPECT_EQ(SendMessageA(list, LVM_GETITEMSTATE, i, LVIS_STATEIMAGEMASK),
              static_cast<LRESULT>(INDEXTOSTATEIMAGEMASK(1)))
        << "item " << i << " starts unchecked";
    EXPECT_FALSE(ListView_GetCheckState(list, i));
  }
  ASSERT_TRUE(views_.tickListItem(list, 1));
  EXPECT_TRUE(ListView_GetCheckState(list, 1));
  EXPECT_FALSE(ListView_GetCheckState(list, 0));
  bool ticked = false;
  // The tick must show as a move from image 1 to image 2 in a single notice, with the row's data
  // word in it.
  for (const SeenNotify &n : seen(LVN_ITEMCHANGED))
    if (n.list.iItem == 1 && (n.list.uNewState & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2)) {
      ticked = true;
      EXPECT_EQ(n.list.uOldState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
      EXPECT_EQ(n.list.lParam, 2);
    }
  EXPECT_TRUE(ticked);
  ASSERT_TRUE(views_.tickListItem(list, 1));
  EXPECT_FALSE(ListView_GetCheckState(list, 1)) << "a second tick clears it";

  // Cleared so that the two counts below start from zero. The second call sets the same value
  // again and must leave the count at 1.
  notes_.clear();
  ListView_SetCheckState(list, 0, TRUE);
  EXPECT_TRUE(ListView_GetCheckState(list, 0));
  ASSERT_EQ(seen(LVN_ITEMCHANGED).size(), 1u) << "a change by message notifies too";
  ListView_SetCheckState(list, 0, TRUE);
  EXPECT_EQ(seen(LVN_ITEMCHANGED).size(), 1u) << "no change, no notification";
  HWND plain = makeList(LVS_REPORT, {"Plain"});
  insert(plain, 0, "x", 0);
  EXPECT_FALSE(views_.tickListItem(plain, 0)) << "no check boxes to tick";
}

// Orders two data words, with sign 1 for ascending and -1 for descending. Comparing instead of
// subtracting avoids a difference too wide for int, and equal keys give 0 in both directions.
int CompareDescending(LPARAM a, LPARAM b, LPARAM sign) {
  return static_cast<int>(sign) * (a < b ? -1 : a > b ? 1 : 0);
}

TEST_F(ListViewTest, AHeaderClickTellsTheParentWhichSortsByItsCallback) {
  HWND list = makeList();
  const char *names[] = {"b", "d", "a", "c"};
  // The sort callback sees these data words and not the texts. Each key is the rank of its name (a
  // 1, b 2, c 3, d 4), so ordering by key also puts the names in order.
  const LPARAM keys[] = {2, 4, 1, 3};
  for (int i = 0; i < 4; ++i)
    insert(list, i, names[i], keys[i]);
  // The parent sorts while it is still handling the click notification, so the list must cope with
  // being reordered before that notification returns.
  answer_ = [list](NMHDR *header) -> LRESULT {
    if (header->code == LVN_COLUMNCLICK) {
      auto *nm = reinterpret_cast<NMLISTVIEW *>(header);
      // The clicked column picks the direction: column 1 descending, any other ascending. The sign
      // goes through WPARAM and arrives as the callback's third argument.
      LPARAM sign = nm->iSubItem == 1 ? -1 : 1;
      SendMessageA(list, LVM_SORTITEMS, static_cast<WPARAM>(sign),
                   reinterpret_cast<LPARAM>(&CompareDescending));
    }
    return 0;
  };
  ASSERT_TRUE(views_.selectListItem(list, 1)); // "d"
  ASSERT_TRUE(views_.clickListHeader(list, 0));
  auto clicks = seen(LVN_COLUMNCLICK);
  ASSERT_EQ(clicks.size(), 1u);
  // A header click belongs to no row, hence -1. Only iSubItem says which column it was.
  EXPECT_EQ(clicks[0].list.iItem, -1);
  EXPECT_EQ(clicks[0].list.iSubItem, 0);
  EXPECT_EQ(column0(list), (std::vector<std::string>{"a", "b", "c", "d"}));
  // "d" was selected in row 1. It goes to row 3 when sorted ascending and to row 0 when sorted
  // descending.
  EXPECT_EQ(nextSelected(list, -1), 3) << "the selection moves with its item";
  ASSERT_TRUE(views_.clickListHeader(list, 1));
  EXPECT_EQ(seen(LVN_COLUMNCLICK).back().list.iSubItem, 1);
  EXPECT_EQ(column0(list), (std::vector<std::string>{"d", "c", "b", "a"}));
  EXPECT_EQ(nextSelected(list, -1), 0);

  // From here the parent only records, so a click on the second list cannot sort the first.
  answer_ = nullptr;
  HWND fixed = makeList(LVS_REPORT | LVS_NOSORTHEADER);
  notes_.clear();
  views_.clickListHeader(fixed, 0);
  EXPECT_TRUE(seen(LVN_COLUMNCLICK).empty()) << "LVS_NOSORTHEADER";
}

TEST_F(ListViewTest, AVirtualListAsksForWhatItShowsOnly) {
  HWND list = makeList(LVS_REPORT | LVS_OWNERDATA);
  int asked = 0;
  // Plays the owner of the data. The text is made up from the row and column when asked for and
  // written into the buffer the control provides, cut to cchTextMax.
  answer_ = [&asked](NMHDR *header) -> LRESULT {
    if (header->code == LVN_GETDISPINFOA) {
      ++asked;
      auto *info = reinterpret_cast<NMLVDISPINFOA *>(header);
      if (info->item.mask & LVIF_TEXT)
        std::snprintf(info->item.pszText, static_cast<size_t>(info->item.cchTextMax),
                      "row %d col %d", info->item.iItem, info->item.iSubItem);
    }
    return 0;
  };
  // Only the number of rows is given; no row is inserted.
  SendMessageA(list, LVM_SETITEMCOUNT, 100000, 0);
  // The list has to be painted before it asks for the visible rows.
  driver().processEvents();
  EXPECT_EQ(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0), 100000);
  EXPECT_GT(asked, 0) << "the visible rows were asked for";
  EXPECT_LT(asked, 2000) << "not every row";
  // A row far out of view still has a text, fetched from the parent at the moment it is read.
  EXPECT_EQ(text(list, 76543, 1), "row 76543 col 1");
  EXPECT_EQ(insert(list, 0, "kept", 0), -1) << "a virtual list keeps no items";
  // The list holds no data words to compare, so it refuses to sort; the order is the owner's
  // affair.
  EXPECT_FALSE(SendMessageA(list, LVM_SORTITEMS, 0, reinterpret_cast<LPARAM>(&CompareDescending)));
  ASSERT_TRUE(views_.selectListItem(list, 2));
  EXPECT_EQ(nextSelected(list, -1), 2);
  bool told = false;
  for (const SeenNotify &n : seen(LVN_ITEMCHANGED))
    told = told || (n.list.iItem == 2 && (n.list.uNewState & LVIS_SELECTED));
  EXPECT_TRUE(told);
  // Only rows 0 and 1 remain, which matches the two entries of the images vector that the next
  // callback indexes by row.
  SendMessageA(list, LVM_SETITEMCOUNT, 2, 0);
  EXPECT_EQ(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0), 2);
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_CHECKBOXES, LVS_EX_CHECKBOXES);
  // The check boxes of a virtual list are its parent's: it is asked, and told of a tick.
  std::vector<UINT> images{1, 1};
  answer_ = [&images](NMHDR *header) -> LRESULT {
    if (header->code == LVN_GETDISPINFOA) {
      auto *info = reinterpret_cast<NMLVDISPINFOA *>(header);
      if (info->item.mask & LVIF_TEXT)
        std::snprintf(info->item.pszText, static_cast<size_t>(info->item.cchTextMax), "row %d",
                      info->item.iItem);
      // The state is asked for separately from the text. The answer holds the state image of the
      // row, taken from the parent's own vector.
      if (info->item.mask & LVIF_STATE)
        info->item.state = INDEXTOSTATEIMAGEMASK(images[static_cast<size_t>(info->item.iItem)]);
    }
    if (header->code == LVN_ITEMCHANGED) {
      auto *nm = reinterpret_cast<NMLISTVIEW *>(header);
      // The XOR leaves only the bits that changed, so a notice about selection or focus does not
      // touch the vector. Shifting by 12 turns 0x2000 back into image 2.
      if ((nm->uNewState ^ nm->uOldState) & LVIS_STATEIMAGEMASK)
        images[static_cast<size_t>(nm->iItem)] = (nm->uNewState & LVIS_STATEIMAGEMASK) >> 12;
    }
    return 0;
  };
  ASSERT_TRUE(views_.tickListItem(list, 1));
  // Only the parent's entry for row 1 went from 1 to 2. The check state read next comes from this
  // vector again.
  EXPECT_EQ(images, (std::vector<UINT>{1, 2}));
  EXPECT_TRUE(ListView_GetCheckState(list, 1));
  // No structure is passed, so the list must see that the row is out of range before it looks at
  // lParam.
  EXPECT_EQ(SendMessageA(list, LVM_GETITEMTEXTA, 2, 0), 0) << "row 2 is gone";
}

TEST_F(ListViewTest, ADoubleClickNamesTheRow) {
  HWND list = makeList();
  insert(list, 0, "one", 11);
  insert(list, 1, "two", 22);
  // The notice must carry the row's data word (22) as well, so the parent need not ask for it.
  ASSERT_TRUE(views_.doubleClickListItem(list, 1));
  auto clicks = seen(NM_DBLCLK);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].list.iItem, 1);
  EXPECT_EQ(clicks[0].list.lParam, 22);
  // There are only rows 0 and 1, so the driver has nothing to click in row 2.
  EXPECT_FALSE(views_.doubleClickListItem(list, 2));
}

TEST_F(ListViewTest, ClicksNameTheRowAndARightClickPicksItBeforeTheMenuRequest) {
  HWND list = makeList();
  insert(list, 0, "one", 11);
  insert(list, 1, "two", 22);
  ASSERT_TRUE(views_.selectListItem(list, 0));
  ASSERT_TRUE(views_.rightClickListItem(list, 1));
  EXPECT_EQ(nextSelected(list, -1), 1) << "the right click picked its row";
  EXPECT_EQ(nextSelected(list, 1), -1);
  std::vector<std::pair<UINT, int>> clicks; // code, row
  // Walks all the notes instead of calling seen(), because the order between different codes is
  // what counts. The menu request carries no row here, so -1 is entered for it.
  for (const SeenNotify &n : notes_)
    if (n.code == NM_CLICK || n.code == NM_RCLICK || n.code == WM_CONTEXTMENU)
      clicks.push_back({n.code, n.code == WM_CONTEXTMENU ? -1 : n.list.iItem});
  // The left click on row 0 comes first, then the right click names row 1, and only then is the
  // menu asked for. A parent that opens a menu thus finds the right row already selected.
  EXPECT_EQ(clicks, (std::vector<std::pair<UINT, int>>{
                        {NM_CLICK, 0}, {NM_RCLICK, 1}, {WM_CONTEXTMENU, -1}}));
  auto right = seen(NM_RCLICK);
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(right[0].list.lParam, 22);
  EXPECT_EQ(right[0].id, 103u);
}

} // namespace
