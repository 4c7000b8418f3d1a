// platform/ui/tests/ui_tree_view_test.cpp - tree items, lazy children, expansion and selection

#include "platform/ui/ui_tree_view.h"

#include "platform/ui/tests/ui_view_test_parent.h"

#include <string>

namespace {

using platform::ui::testing::SeenNotify;
using platform::ui::testing::ViewParentTest;

// Exercises the tree view through raw TVM_ messages and through simulated user actions, with
// ViewParentTest as the parent that records and answers notifications. The static helpers wrap the
// messages, so a test can build a tree, walk it by handle and compare sibling texts as a list.
// Lazy filling runs the other way: the control notifies the parent, whose answer_ callback inserts
// children before the item opens. Other tests cover handles after deletion, neighbours after
// inserts and removals, and where TVI_SORT puts an item.
class TreeViewTest : public ViewParentTest {
protected:
  // TVS_LINESATROOT is needed besides TVS_HASBUTTONS for root items to have a button, and the
  // expansion test clicks the buttons of root items.
  HWND makeTree() {
    return addControl(WC_TREEVIEWA, 104, TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT);
  }
  // children is what the item claims, not what it has: 0 for none, 1 for some even before any is
  // inserted, and I_CHILDRENCALLBACK to have the control ask the parent. Returns the new item's
  // handle, or null on failure.
  static HTREEITEM insert(HWND tree, HTREEITEM parent, HTREEITEM after, const char *text,
                          LPARAM param, int children = 0) {
    TVINSERTSTRUCTA insert{};
    insert.hParent = parent;
    insert.hInsertAfter = after;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_CHILDREN;
    insert.item.pszText = const_cast<LPSTR>(text);
    insert.item.lParam = param;
    insert.item.cChildren = children;
    return reinterpret_cast<HTREEITEM>(
        SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
  }
  // code picks the direction, such as parent, child or sibling. TVGN_ROOT and TVGN_CARET do not
  // start from an item, so callers pass null with them.
  static HTREEITEM next(HWND tree, UINT code, HTREEITEM item) {
    return reinterpret_cast<HTREEITEM>(
        SendMessageA(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
  }
  static std::string text(HWND tree, HTREEITEM item) {
    char buffer[64] = {};
    TVITEMA tv{};
    tv.mask = TVIF_TEXT;
    tv.hItem = item;
    tv.pszText = buffer;
    tv.cchTextMax = sizeof buffer;
    if (!SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv)))
      return "<none>";
    return buffer;
  }
  // Lists direct children only, following TVGN_NEXT from the first one; a null parent lists the
  // root items.
  static std::vector<std::string> children(HWND tree, HTREEITEM parent) {
    std::vector<std::string> out;
    for (HTREEITEM c = parent ? next(tree, TVGN_CHILD, parent) : next(tree, TVGN_ROOT, nullptr); c;
         c = next(tree, TVGN_NEXT, c))
      out.push_back(text(tree, c));
    return out;
  }
};

TEST_F(TreeViewTest, ItemsGoWhereTheInsertAsksAndKeepTheirData) {
  HWND tree = makeTree();
  ASSERT_NE(tree, nullptr);
  HTREEITEM m = insert(tree, TVI_ROOT, TVI_LAST, "Mailbox", 1);
  HTREEITEM p = insert(tree, TVI_ROOT, TVI_LAST, "Public Folders", 2);
  HTREEITEM a = insert(tree, TVI_ROOT, TVI_FIRST, "Archive", 3);
  // A handle as the insert position means right after that sibling, so "Journal" lands between
  // "Mailbox" and "Public Folders".
  insert(tree, TVI_ROOT, m, "Journal", 4);
  HTREEITEM inbox = insert(tree, m, TVI_SORT, "Inbox", 10);
  insert(tree, m, TVI_SORT, "drafts", 11);
  insert(tree, m, TVI_SORT, "Sent", 12);
  ASSERT_TRUE(m && p && a && inbox);
  EXPECT_EQ(children(tree, nullptr),
            (std::vector<std::string>{"Archive", "Mailbox", "Journal", "Public Folders"}));
  EXPECT_EQ(children(tree, m), (std::vector<std::string>{"drafts", "Inbox", "Sent"}))
      << "TVI_SORT without regard to case";
  EXPECT_EQ(next(tree, TVGN_PARENT, inbox), m);
  EXPECT_EQ(next(tree, TVGN_PARENT, m), nullptr) << "a root item has no parent";
  EXPECT_EQ(next(tree, TVGN_PREVIOUS, m), a);
  EXPECT_EQ(next(tree, TVGN_PREVIOUS, a), nullptr);
  // Counts the whole tree: four root items and three under "Mailbox".
  EXPECT_EQ(SendMessageA(tree, TVM_GETCOUNT, 0, 0), 7);

  TVITEMA tv{};
  tv.mask = TVIF_PARAM | TVIF_CHILDREN;
  tv.hItem = inbox;
  ASSERT_TRUE(SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv)));
  EXPECT_EQ(tv.lParam, 10);
  // The structure is used again for writing. hItem still names inbox, and the new mask decides
  // which fields the control takes.
  tv.mask = TVIF_TEXT | TVIF_PARAM;
  tv.pszText = const_cast<LPSTR>("Inbox (3)");
  tv.lParam = 99;
  ASSERT_TRUE(SendMessageA(tree, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&tv)));
  EXPECT_EQ(text(tree, inbox), "Inbox (3)");

  // "Mailbox" goes with its three children, so the count drops from 7 to 3.
  ASSERT_TRUE(SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(m)));
  EXPECT_EQ(text(tree, inbox), "<none>") << "a deleted item's children go with it";
  EXPECT_EQ(text(tree, m), "<none>");
  EXPECT_FALSE(SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(m)));
  EXPECT_EQ(SendMessageA(tree, TVM_GETCOUNT, 0, 0), 3);
  // TVI_ROOT in place of an item handle deletes every item.
  ASSERT_TRUE(SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT)));
  EXPECT_EQ(SendMessageA(tree, TVM_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(text(tree, p), "<none>");
}

TEST_F(TreeViewTest, ChildrenAreFilledWhenAnItemIsFirstOpened) {
  HWND tree = makeTree();
  // Three kinds of item: store and empty leave the question of children to the callback, told
  // apart by their lParam, while locked claims a child so that opening it is at least tried.
  HTREEITEM store = insert(tree, TVI_ROOT, TVI_LAST, "Store", 1, I_CHILDRENCALLBACK);
  HTREEITEM empty = insert(tree, TVI_ROOT, TVI_LAST, "Empty", 2, I_CHILDRENCALLBACK);
  HTREEITEM locked = insert(tree, TVI_ROOT, TVI_LAST, "Locked", 3, 1);
  int fills = 0;
  // Runs before the notification is recorded, and its result becomes the answer of the parent's
  // window procedure. It captures local variables by reference, so they have to live as long as
  // the control can still notify.
  answer_ = [&](NMHDR *header) -> LRESULT {
    if (header->code == TVN_GETDISPINFOA) {
      auto *info = reinterpret_cast<NMTVDISPINFOA *>(header);
      // The mask says which fields the control asks for; only those may be filled in. Store, with
      // lParam 1, reports a child, the others report none.
      if (info->item.mask & TVIF_CHILDREN)
        info->item.cChildren = info->item.lParam == 1 ? 1 : 0;
    }
    if (header->code == TVN_ITEMEXPANDINGA) {
      auto *nm = reinterpret_cast<NMTREEVIEWA *>(header);
      if (nm->itemNew.lParam == 3)
        return TRUE; // refused
      // Fills only on opening and only while there is no child yet. Without the second condition,
      // opening store again would add another "Inbox" and "Outbox". The insert happens inside the
      // notification, so the children exist by the time the item opens.
      if (nm->action == TVE_EXPAND && !next(tree, TVGN_CHILD, nm->itemNew.hItem)) {
        ++fills;
        insert(tree, nm->itemNew.hItem, TVI_LAST, "Inbox", 10);
        insert(tree, nm->itemNew.hItem, TVI_LAST, "Outbox", 11);
      }
    }
    return 0;
  };
  // Gives pending work a chance to run first, so a fill that came too early would show in the next
  // check.
  driver().processEvents();
  EXPECT_EQ(next(tree, TVGN_CHILD, store), nullptr) << "nothing is filled before it is opened";
  ASSERT_TRUE(views_.clickTreeButton(tree, store));
  EXPECT_TRUE(views_.isTreeItemOpen(tree, store));
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(children(tree, store), (std::vector<std::string>{"Inbox", "Outbox"}));
  auto expanding = seen(TVN_ITEMEXPANDINGA);
  ASSERT_EQ(expanding.size(), 1u);
  EXPECT_EQ(expanding[0].tree.action, TVE_EXPAND);
  EXPECT_EQ(expanding[0].tree.itemNew.hItem, store);
  EXPECT_FALSE(expanding[0].tree.itemNew.state & TVIS_EXPANDED) << "sent before it opens";
  auto expanded = seen(TVN_ITEMEXPANDEDA);
  ASSERT_EQ(expanded.size(), 1u);
  EXPECT_TRUE(expanded[0].tree.itemNew.state & TVIS_EXPANDED);
  // This bit stays set when the item closes. While it is set, TVM_EXPAND sends no expanding or
  // expanded notification, which the later part of the test relies on.
  EXPECT_TRUE(expanded[0].tree.itemNew.state & TVIS_EXPANDEDONCE);

  // The user closes and opens it again: notified each time, filled once.
  ASSERT_TRUE(views_.clickTreeButton(tree, store));
  EXPECT_FALSE(views_.isTreeItemOpen(tree, store));
  EXPECT_EQ(seen(TVN_ITEMEXPANDINGA).back().tree.action, TVE_COLLAPSE);
  ASSERT_TRUE(views_.clickTreeButton(tree, store));
  // Open, close and open again give three notifications but one fill, because the third finds the
  // children already there.
  EXPECT_EQ(seen(TVN_ITEMEXPANDINGA).size(), 3u);
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(children(tree, store).size(), 2u);
  // Once expanded, TVM_EXPAND changes the item without a word.
  notes_.clear();
  EXPECT_TRUE(SendMessageA(tree, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(store)));
  EXPECT_FALSE(views_.isTreeItemOpen(tree, store));
  EXPECT_TRUE(seen(TVN_ITEMEXPANDINGA).empty());

  // The callback says "none": nothing to open.
  EXPECT_FALSE(SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(empty)));
  EXPECT_FALSE(views_.isTreeItemOpen(tree, empty));
  // The parent refuses: the item stays closed, and no "expanded" follows.
  notes_.clear();
  EXPECT_TRUE(SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(locked)));
  // The message answers nonzero even though the parent refused, so its result does not tell
  // whether the item opened; the state has to be looked at.
  EXPECT_FALSE(views_.isTreeItemOpen(tree, locked));
  EXPECT_EQ(seen(TVN_ITEMEXPANDINGA).size(), 1u);
  EXPECT_TRUE(seen(TVN_ITEMEXPANDEDA).empty());
}

TEST_F(TreeViewTest, TheSelectionMovesByClickAndByMessage) {
  HWND tree = makeTree();
  HTREEITEM one = insert(tree, TVI_ROOT, TVI_LAST, "One", 1);
  HTREEITEM two = insert(tree, TVI_ROOT, TVI_LAST, "Two", 2);
  // Inserting items selects none of them, unlike the tab control, where the first one is selected.
  EXPECT_EQ(next(tree, TVGN_CARET, nullptr), nullptr);
  ASSERT_TRUE(views_.selectTreeItem(tree, two));
  EXPECT_EQ(next(tree, TVGN_CARET, nullptr), two);
  auto changes = seen(TVN_SELCHANGEDA);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].tree.itemNew.hItem, two);
  EXPECT_EQ(changes[0].tree.itemNew.lParam, 2);
  // No item was selected before, so the old item is null.
  EXPECT_EQ(changes[0].tree.itemOld.hItem, nullptr);
  // The action tells a click from a program's change: TVC_BYMOUSE here, TVC_UNKNOWN for
  // TVM_SELECTITEM below.
  EXPECT_EQ(changes[0].tree.action, TVC_BYMOUSE);

  ASSERT_TRUE(SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(one)));
  EXPECT_EQ(next(tree, TVGN_CARET, nullptr), one);
  // seen() returns a copy of what has been recorded so far, so it is called again; the earlier
  // click is still at index 0.
  changes = seen(TVN_SELCHANGEDA);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].tree.itemOld.hItem, two);
  EXPECT_EQ(changes[1].tree.action, TVC_UNKNOWN);
  TVITEMA tv{};
  tv.mask = TVIF_STATE;
  // Limits the answer to this one bit, which is why the state can be compared for equality below.
  tv.stateMask = TVIS_SELECTED;
  tv.hItem = one;
  ASSERT_TRUE(SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv)));
  EXPECT_EQ(tv.state, TVIS_SELECTED);
  // A value that was never handed out as a handle is refused.
  EXPECT_FALSE(SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET,
                            reinterpret_cast<LPARAM>(reinterpret_cast<HTREEITEM>(0x1234))));
}

} // namespace

namespace {

// Items remember where they stood among their siblings; that must never outlive an
// insertion or a removal before them.
TEST_F(TreeViewTest, SiblingWalksStayRightWhenItemsComeAndGoBeforeThem) {
  HWND tree = makeTree();
  ASSERT_NE(tree, nullptr);
  HTREEITEM a = insert(tree, TVI_ROOT, TVI_LAST, "A", 1);
  HTREEITEM b = insert(tree, TVI_ROOT, TVI_LAST, "B", 2);
  HTREEITEM c = insert(tree, TVI_ROOT, TVI_LAST, "C", 3);
  HTREEITEM d = insert(tree, TVI_ROOT, TVI_LAST, "D", 4);
  ASSERT_EQ(children(tree, nullptr), (std::vector<std::string>{"A", "B", "C", "D"}));
  // Moves every earlier item one place along: A from 0 to 1, B from 1 to 2. A remembered place
  // used unchanged would now lead to the wrong neighbour.
  HTREEITEM x = insert(tree, TVI_ROOT, TVI_FIRST, "X", 5);
  EXPECT_EQ(next(tree, TVGN_NEXT, b), c);
  EXPECT_EQ(next(tree, TVGN_PREVIOUS, b), a);
  EXPECT_EQ(next(tree, TVGN_PREVIOUS, a), x);
  EXPECT_EQ(next(tree, TVGN_PREVIOUS, x), nullptr);
  // The opposite shift: with A gone, B, C and D move one place back and X has B as its next
  // sibling.
  ASSERT_TRUE(SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(a)));
  EXPECT_EQ(next(tree, TVGN_NEXT, x), b);
  EXPECT_EQ(next(tree, TVGN_NEXT, c), d);
  EXPECT_EQ(next(tree, TVGN_NEXT, d), nullptr);
  EXPECT_EQ(children(tree, nullptr), (std::vector<std::string>{"X", "B", "C", "D"}));
}

} // namespace

namespace {

// A handle names its item only: once the item is gone, a new item in its place is not
// reached through it.
TEST_F(TreeViewTest, ADeletedItemsHandleDoesNotNameTheItemAfterIt) {
  HWND tree = makeTree();
  ASSERT_NE(tree, nullptr);
  HTREEITEM old = insert(tree, TVI_ROOT, TVI_LAST, "Old", 1);
  ASSERT_TRUE(SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(old)));
  // Takes the place Old had, as the only root item, so a handle that merely stood for a position
  // would now reach Fresh.
  HTREEITEM fresh = insert(tree, TVI_ROOT, TVI_LAST, "Fresh", 2);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(text(tree, old), "<none>");
  // The walk also refuses the old handle, and the failed delete below must leave Fresh alone.
  EXPECT_EQ(next(tree, TVGN_NEXT, old), nullptr);
  EXPECT_FALSE(SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(old)));
  EXPECT_EQ(text(tree, fresh), "Fresh");
}

// TVI_SORT puts an item before the first sibling that sorts after it, whether the
// siblings are in order or not (other inserts and text changes may have mixed them).
TEST_F(TreeViewTest, SortedInsertsFindTheirPlaceAmongOrderedAndMixedSiblings) {
  struct Step {
    HTREEITEM after; // TVI_SORT, TVI_LAST or TVI_FIRST
    const char *text;
  };
  // One tree's story: the steps in order, then the optional rename, then the optional sorted
  // insert, then the texts expected from top to bottom.
  struct Case {
    const char *name;
    std::vector<Step> steps;
    const char *renameFirstTo; // or nullptr
    const char *sortedLast;    // a TVI_SORT insert after the rename, or nullptr
    std::vector<std::string> shown;
  };
  // "B" equals "b" without regard to case and so goes after it. In the second case the siblings
  // are y, z, b, c, and "x" goes before "y", the first that sorts after it, although b and c
  // follow. In the third, "c" stops at "z" in z, b. In the last, a, c, e becomes f, c, e, since a
  // rename moves nothing, and "d" goes before "f". A search that halves the list relies on order
  // and could miss these places in the mixed cases.
  const std::vector<Case> cases = {
      {"in order", {{TVI_SORT, "m"}, {TVI_SORT, "b"}, {TVI_SORT, "X"}, {TVI_SORT, "B"}}, nullptr,
       nullptr, {"b", "B", "m", "X"}},
      {"unsorted appends",
       {{TVI_SORT, "y"}, {TVI_SORT, "z"}, {TVI_LAST, "b"}, {TVI_LAST, "c"}, {TVI_SORT, "x"}},
       nullptr, nullptr, {"x", "y", "z", "b", "c"}},
      {"a first insert", {{TVI_SORT, "b"}, {TVI_FIRST, "z"}, {TVI_SORT, "c"}}, nullptr, nullptr,
       {"c", "z", "b"}},
      {"a rename", {{TVI_SORT, "a"}, {TVI_SORT, "c"}, {TVI_SORT, "e"}}, "f", "d",
       {"d", "f", "c", "e"}},
  };
  for (const Case &c : cases) {
    HWND tree = makeTree();
    ASSERT_NE(tree, nullptr);
    HTREEITEM first = nullptr;
    for (const Step &step : c.steps) {
      HTREEITEM item = insert(tree, TVI_ROOT, step.after, step.text, 0);
      ASSERT_NE(item, nullptr) << c.name;
      // Remembers the item inserted first, which need not be the one shown first; the rename is
      // aimed at it.
      first = first ? first : item;
    }
    if (c.renameFirstTo) {
      TVITEMA tv{};
      tv.mask = TVIF_TEXT;
      tv.hItem = first;
      tv.pszText = const_cast<LPSTR>(c.renameFirstTo);
      ASSERT_TRUE(SendMessageA(tree, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&tv)));
    }
    if (c.sortedLast)
      insert(tree, TVI_ROOT, TVI_SORT, c.sortedLast, 0);
    EXPECT_EQ(children(tree, nullptr), c.shown) << c.name;
    // Each case starts with an empty tree, and the one before it is gone, so controls with the
    // same id do not pile up under the parent.
    DestroyWindow(tree);
  }
}

} // namespace
