// platform/ui/ui_views_impl.h - the list-view and tree-view widgets inside platform/ui
//
// How the window layer makes the two item-view controls and hands them their
// messages, and what the test driver needs to reach a row or an item on screen.
#pragma once

#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_tree_view.h"
#include "platform/ui/ui_window_impl.h"

#include <QModelIndex>
#include <QString>

class QAbstractItemView;

namespace platform::ui {

QWidget *makeListViewWidget(WindowRecord &record, QWidget *parent);
QWidget *makeTreeViewWidget(WindowRecord &record, QWidget *parent);
// A list-view or tree-view message. The class procedure of whichever copy of this layer
// registered the class may not be the one that made the widget: the widget carries its
// own copy's handler, and this calls it.
LRESULT itemViewMessage(WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam);

// The property an item view keeps its message handler in, and the handler's type.
inline constexpr char kViewMessageProperty[] = "plimViewMessage";
using ViewMessageFn = LRESULT (*)(QWidget *, UINT, WPARAM, LPARAM);

// Sends WM_NOTIFY `code` from control `from` to its parent (filling the header);
// the parent's answer, 0 when it has none.
LRESULT sendControlNotify(HWND from, UINT code, NMHDR *header);
// Copies as the item-text messages do: at most max-1 bytes and a NUL; the count copied.
int copyTextToBuffer(const QString &text, LPSTR buffer, int max);
// The handle of a window's widget (set once the window is made).
HWND handleOfViewWidget(const QWidget *widget);

// The item view of a list-view or tree-view window, or nullptr.
QAbstractItemView *itemViewOf(HWND hwnd);
// The model index of a list's (row, column), invalid when out of range.
QModelIndex listViewIndex(HWND list, int row, int column);
// The model index of a tree item, invalid for an unknown handle.
QModelIndex treeViewIndex(HWND tree, HTREEITEM item);

} // namespace platform::ui
