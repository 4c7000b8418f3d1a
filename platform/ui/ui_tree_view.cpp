// platform/ui/ui_tree_view.cpp - the tree-view control over a Qt item view
//
// A QTreeView over a model of our own nodes: an item handle names a slot of the tree's
// slot table and that slot's generation, so that looking one up is an index and a
// compare at any size, and a deleted item's handle never names the item that takes its
// slot. Whether an item without children
// has any to show is asked of the parent when its cChildren is I_CHILDRENCALLBACK;
// expanding and collapsing reach the parent before (with a veto) and after.
// Beneath: QTreeView, QAbstractItemModel, QItemSelectionModel.
// Failures: NULL / FALSE for an unknown item handle or code.

#include "platform/ui/ui_tree_view.h"

#include "platform/ui/ui_images_impl.h"
#include "platform/ui/ui_views_impl.h"
#include "platform/ui/ui_window.h"

#include <QAbstractItemModel>
#include <QTreeView>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::ui {

namespace {

using IndexOfFn = QModelIndex (*)(QWidget *, HTREEITEM);

struct TreeNode {
  TreeNode *parent = nullptr;
  std::vector<std::unique_ptr<TreeNode>> children;
  QString text;
  LPARAM param = 0;
  int cChildren = 0;
  int image = 0;         // indices of the tree's image list, or I_IMAGECALLBACK
  int selectedImage = 0;
  bool expandedOnce = false;
  HTREEITEM handle = nullptr;
  // The children are in order by text without case (each insert and text change
  // keeps or clears it); TVI_SORT then needs no pass over them.
  bool childrenSorted = true;
  // Where the node stood among its siblings when last looked up: a walk of siblings
  // asks for each one's row, so it must not cost a search.
  mutable size_t row = 0;
};

HTREEITEM handleOf(const TreeNode *node) { return node->handle; }

static_assert(sizeof(HTREEITEM) == 8, "handles carry a slot and its generation");
// A handle: the slot's index + 1 in the low 32 bits (never 0), its generation above.
constexpr uint32_t kGenerationMask = 0x7FFFFFFFu; // far below TVI_ROOT and the other TVI_*

class TreeViewModel : public QAbstractItemModel {
public:
  explicit TreeViewModel(QWidget *view) : view_(view) {}

  HWND handle() const { return handleOfViewWidget(view_); }

  TreeNode *root() { return &root_; }
  // The node of a handle (TVI_ROOT or NULL: the invisible root when `rootAllowed`).
  TreeNode *nodeOf(HTREEITEM item, bool rootAllowed) {
    if (!item || item == TVI_ROOT)
      return rootAllowed ? &root_ : nullptr;
    auto value = reinterpret_cast<uintptr_t>(item);
    uint64_t index = (value & 0xFFFFFFFFu) - 1;
    auto generation = static_cast<uint32_t>(value >> 32);
    if ((value & 0xFFFFFFFFu) == 0 || index >= slots_.size())
      return nullptr;
    const Slot &slot = slots_[index];
    return slot.node && slot.generation == generation ? slot.node : nullptr;
  }
  TreeNode *nodeAt(const QModelIndex &index) const {
    return index.isValid() ? static_cast<TreeNode *>(index.internalPointer())
                           : const_cast<TreeNode *>(&root_);
  }
  size_t liveCount() const { return liveCount_; }

  // The node's row: its kept row while that still holds; otherwise every sibling is
  // numbered afresh in one pass, so that a walk after an insertion or removal costs the
  // one pass and not a search per sibling.
  static int rowOf(const TreeNode *node) {
    const auto &siblings = node->parent->children;
    if (node->row < siblings.size() && siblings[node->row].get() == node)
      return static_cast<int>(node->row);
    for (size_t i = 0; i < siblings.size(); ++i)
      siblings[i]->row = i;
    if (node->row < siblings.size() && siblings[node->row].get() == node)
      return static_cast<int>(node->row);
    return -1;
  }
  QModelIndex indexOf(const TreeNode *node) const {
    if (!node || node == &root_)
      return {};
    return createIndex(rowOf(node), 0, const_cast<TreeNode *>(node));
  }

  QModelIndex index(int row, int column, const QModelIndex &parent) const override {
    TreeNode *p = nodeAt(parent);
    if (column != 0 || row < 0 || row >= static_cast<int>(p->children.size()))
      return {};
    return createIndex(row, 0, p->children[static_cast<size_t>(row)].get());
  }
  QModelIndex parent(const QModelIndex &child) const override {
    if (!child.isValid())
      return {};
    return indexOf(nodeAt(child)->parent);
  }
  int rowCount(const QModelIndex &parent) const override {
    return static_cast<int>(nodeAt(parent)->children.size());
  }
  int columnCount(const QModelIndex &) const override { return 1; }
  bool hasChildren(const QModelIndex &parent) const override {
    TreeNode *node = nodeAt(parent);
    if (!node->children.empty() || node == &root_)
      return !node->children.empty();
    return childrenClaimed(node);
  }
  QVariant data(const QModelIndex &index, int role) const override {
    if (!index.isValid())
      return {};
    if (role == Qt::DisplayRole)
      return nodeAt(index)->text;
    if (role == Qt::DecorationRole && images) {
      QImage picture = imageListPicture(images, imageOf(nodeAt(index), isCurrent(index)));
      return picture.isNull() ? QVariant() : QVariant::fromValue(picture);
    }
    return {};
  }

  // The image a node shows, selected or not (asking the parent for a callback).
  int imageOf(TreeNode *node, bool selected) const {
    int image = selected ? node->selectedImage : node->image;
    if (image != I_IMAGECALLBACK)
      return image;
    NMTVDISPINFOA info{};
    info.item.mask = selected ? TVIF_SELECTEDIMAGE : TVIF_IMAGE;
    info.item.hItem = handleOf(node);
    info.item.lParam = node->param;
    info.item.iImage = info.item.iSelectedImage = -2;
    sendControlNotify(handle(), TVN_GETDISPINFOA, &info.hdr);
    return selected ? info.item.iSelectedImage : info.item.iImage;
  }

  // The tree's image lists by TVSIL_*; only the normal one is shown.
  HIMAGELIST images = nullptr;
  HIMAGELIST stateImages = nullptr;
  Qt::ItemFlags flags(const QModelIndex &index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

  // Whether a node without children says it has some (asking the parent for a callback).
  bool childrenClaimed(TreeNode *node) const {
    if (node->cChildren != I_CHILDRENCALLBACK)
      return node->cChildren > 0;
    NMTVDISPINFOA info{};
    info.item.mask = TVIF_CHILDREN;
    info.item.hItem = handleOf(node);
    info.item.lParam = node->param;
    sendControlNotify(handle(), TVN_GETDISPINFOA, &info.hdr);
    return info.item.cChildren != 0;
  }

  TreeNode *insert(TreeNode *parent, HTREEITEM after, std::unique_ptr<TreeNode> node) {
    auto &siblings = parent->children;
    size_t at = siblings.size();
    if (after == TVI_FIRST) {
      at = 0;
    } else if (after == TVI_SORT) {
      // Before the first sibling that sorts after it. While the siblings are in order
      // that place is found by halving, so that a site's mailboxes go in sorted without
      // a pass over the ones before.
      auto sortsAfter = [&](const std::unique_ptr<TreeNode> &sibling) {
        return QString::compare(sibling->text, node->text, Qt::CaseInsensitive) > 0;
      };
      if (parent->childrenSorted)
        at = static_cast<size_t>(
            std::partition_point(siblings.begin(), siblings.end(),
                                 [&](const std::unique_ptr<TreeNode> &s) { return !sortsAfter(s); }) -
            siblings.begin());
      else
        at = static_cast<size_t>(std::find_if(siblings.begin(), siblings.end(), sortsAfter) -
                                 siblings.begin());
    } else if (after && after != TVI_LAST) {
      TreeNode *sibling = nodeOf(after, false);
      if (sibling && sibling->parent == parent)
        at = static_cast<size_t>(rowOf(sibling)) + 1;
    }
    node->parent = parent;
    TreeNode *raw = node.get();
    beginInsertRows(indexOf(parent), static_cast<int>(at), static_cast<int>(at));
    siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(at), std::move(node));
    take(raw);
    raw->row = at; // the rows after it are stale now, and rowOf sees that
    keepOrderFlag(raw);
    endInsertRows();
    return raw;
  }

  void remove(TreeNode *node) {
    if (node == &root_) {
      beginResetModel();
      forget(&root_);
      root_.children.clear();
      root_.childrenSorted = true;
      endResetModel();
      return;
    }
    int row = rowOf(node);
    TreeNode *parent = node->parent;
    beginRemoveRows(indexOf(parent), row, row);
    forget(node);
    release(node);
    parent->children.erase(parent->children.begin() + row);
    if (parent->children.empty())
      parent->childrenSorted = true;
    endRemoveRows();
  }

  // Whether the siblings are still in order with `node` where it stands (its text new).
  static void keepOrderFlag(TreeNode *node) {
    TreeNode *parent = node->parent;
    if (!parent->childrenSorted)
      return;
    const auto &siblings = parent->children;
    auto at = static_cast<size_t>(rowOf(node));
    auto inOrder = [](const TreeNode *a, const TreeNode *b) {
      return QString::compare(a->text, b->text, Qt::CaseInsensitive) <= 0;
    };
    if ((at > 0 && !inOrder(siblings[at - 1].get(), node)) ||
        (at + 1 < siblings.size() && !inOrder(node, siblings[at + 1].get())))
      parent->childrenSorted = false;
  }

  void changed(TreeNode *node) {
    QModelIndex i = indexOf(node);
    emit dataChanged(i, i);
  }

private:
  struct Slot {
    TreeNode *node = nullptr;
    uint32_t generation = 0;
  };

  // Gives the node a free slot (a freed one first) and its handle.
  void take(TreeNode *node) {
    uint32_t index;
    if (!freeSlots_.empty()) {
      index = freeSlots_.back();
      freeSlots_.pop_back();
    } else {
      index = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot &slot = slots_[index];
    slot.node = node;
    node->handle = reinterpret_cast<HTREEITEM>((static_cast<uintptr_t>(slot.generation) << 32) |
                                               (static_cast<uintptr_t>(index) + 1));
    ++liveCount_;
  }
  void release(TreeNode *node) {
    auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node->handle) & 0xFFFFFFFFu) - 1;
    Slot &slot = slots_[index];
    slot.node = nullptr;
    slot.generation = (slot.generation + 1) & kGenerationMask;
    freeSlots_.push_back(index);
    --liveCount_;
  }
  void forget(TreeNode *node) {
    for (auto &child : node->children) {
      forget(child.get());
      release(child.get());
    }
  }

  bool isCurrent(const QModelIndex &index) const;

  QWidget *view_;
  TreeNode root_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> freeSlots_;
  size_t liveCount_ = 0;
};

class TreeViewWidget : public QTreeView {
public:
  TreeViewWidget(DWORD style, QWidget *parent) : QTreeView(parent), model_(this) {
    setModel(&model_);
    setHeaderHidden(true);
    setRootIsDecorated(style & (TVS_LINESATROOT | TVS_HASBUTTONS));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setExpandsOnDoubleClick(true);
    setProperty(kViewMessageProperty,
                QVariant::fromValue<qulonglong>(reinterpret_cast<qulonglong>(&handleMessage)));
    setProperty("plimTreeIndexOf",
                QVariant::fromValue<qulonglong>(reinterpret_cast<qulonglong>(&indexOfItem)));
    connect(this, &QTreeView::expanded, this,
            [this](const QModelIndex &index) { expansionChanged(index, TVE_EXPAND); });
    connect(this, &QTreeView::collapsed, this,
            [this](const QModelIndex &index) { expansionChanged(index, TVE_COLLAPSE); });
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current, const QModelIndex &previous) {
              if (quiet_)
                return;
              NMTREEVIEWA nm{};
              nm.action = byMessage_ ? TVC_UNKNOWN : TVC_BYMOUSE;
              fillItem(nm.itemOld, previous.isValid() ? model_.nodeAt(previous) : nullptr);
              fillItem(nm.itemNew, current.isValid() ? model_.nodeAt(current) : nullptr);
              sendControlNotify(model_.handle(), TVN_SELCHANGEDA, &nm.hdr);
            });
  }

  static LRESULT handleMessage(QWidget *widget, UINT message, WPARAM wParam, LPARAM lParam);
  static QModelIndex indexOfItem(QWidget *widget, HTREEITEM item) {
    auto *view = static_cast<TreeViewWidget *>(widget);
    return view->model_.indexOf(view->model_.nodeOf(item, false));
  }

private:
  UINT stateOf(TreeNode *node) {
    UINT state = 0;
    QModelIndex index = model_.indexOf(node);
    if (index.isValid() && currentIndex() == index)
      state |= TVIS_SELECTED;
    if (index.isValid() && isExpanded(index))
      state |= TVIS_EXPANDED;
    if (node->expandedOnce)
      state |= TVIS_EXPANDEDONCE;
    return state;
  }

  void fillItem(TVITEMA &item, TreeNode *node) {
    item.mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE;
    item.hItem = node ? handleOf(node) : nullptr;
    item.lParam = node ? node->param : 0;
    item.state = node ? stateOf(node) : 0;
    item.stateMask = TVIS_SELECTED | TVIS_EXPANDED | TVIS_EXPANDEDONCE;
  }

  // Qt has already opened or closed the item: the parent hears of it before and after,
  // and a veto undoes it.
  void expansionChanged(const QModelIndex &index, UINT action) {
    if (quiet_)
      return;
    TreeNode *node = model_.nodeAt(index);
    if (byMessage_ && node->expandedOnce)
      return;
    NMTREEVIEWA nm{};
    nm.action = action;
    fillItem(nm.itemNew, node);
    // The state the item had before Qt changed it.
    nm.itemNew.state ^= TVIS_EXPANDED;
    if (sendControlNotify(model_.handle(), TVN_ITEMEXPANDINGA, &nm.hdr)) {
      quiet_ = true;
      setExpanded(index, action != TVE_EXPAND);
      quiet_ = false;
      return;
    }
    if (action == TVE_EXPAND)
      node->expandedOnce = true;
    NMTREEVIEWA after{};
    after.action = action;
    fillItem(after.itemNew, node);
    sendControlNotify(model_.handle(), TVN_ITEMEXPANDEDA, &after.hdr);
  }

  bool expandByMessage(TreeNode *node, UINT code) {
    QModelIndex index = model_.indexOf(node);
    if (!index.isValid())
      return false;
    bool open = isExpanded(index);
    bool wanted = code == TVE_TOGGLE ? !open : code == TVE_EXPAND;
    if ((code & 0x3u) == 0)
      return false;
    if (wanted == open)
      return true;
    // Nothing to show: Windows leaves such an item as it is.
    if (wanted && node->children.empty() && !model_.childrenClaimed(node))
      return false;
    byMessage_ = true;
    setExpanded(index, wanted);
    byMessage_ = false;
    return true;
  }

  TreeViewModel model_;
  bool byMessage_ = false;
  bool quiet_ = false;

  friend LRESULT treeMessage(TreeViewWidget *, UINT, WPARAM, LPARAM);
};

bool TreeViewModel::isCurrent(const QModelIndex &index) const {
  return static_cast<const QTreeView *>(view_)->currentIndex() == index;
}

LRESULT treeMessage(TreeViewWidget *view, UINT message, WPARAM wParam, LPARAM lParam) {
  TreeViewModel &model = view->model_;
  auto *item = reinterpret_cast<TVITEMA *>(lParam);
  switch (message) {
  case TVM_INSERTITEMA: {
    auto *insert = reinterpret_cast<TVINSERTSTRUCTA *>(lParam);
    TreeNode *parent = insert ? model.nodeOf(insert->hParent, true) : nullptr;
    if (!parent)
      return 0;
    auto node = std::make_unique<TreeNode>();
    const TVITEMA &fields = insert->item;
    if ((fields.mask & TVIF_TEXT) && fields.pszText)
      node->text = QString::fromUtf8(fields.pszText);
    if (fields.mask & TVIF_PARAM)
      node->param = fields.lParam;
    if (fields.mask & TVIF_CHILDREN)
      node->cChildren = fields.cChildren;
    if (fields.mask & TVIF_IMAGE)
      node->image = fields.iImage;
    if (fields.mask & TVIF_SELECTEDIMAGE)
      node->selectedImage = fields.iSelectedImage;
    return reinterpret_cast<LRESULT>(
        handleOf(model.insert(parent, insert->hInsertAfter, std::move(node))));
  }
  case TVM_DELETEITEM: {
    TreeNode *node = model.nodeOf(reinterpret_cast<HTREEITEM>(lParam), true);
    if (!node)
      return FALSE;
    view->quiet_ = true;
    model.remove(node);
    view->quiet_ = false;
    return TRUE;
  }
  case TVM_GETCOUNT: return static_cast<LRESULT>(model.liveCount());
  case TVM_EXPAND: {
    TreeNode *node = model.nodeOf(reinterpret_cast<HTREEITEM>(lParam), false);
    return node && view->expandByMessage(node, static_cast<UINT>(wParam)) ? TRUE : FALSE;
  }
  case TVM_GETNEXTITEM: {
    auto code = static_cast<UINT>(wParam);
    TreeNode *root = model.root();
    TreeNode *found = nullptr;
    if (code == TVGN_ROOT) {
      found = root->children.empty() ? nullptr : root->children.front().get();
    } else if (code == TVGN_CARET) {
      QModelIndex current = view->currentIndex();
      found = current.isValid() ? model.nodeAt(current) : nullptr;
    } else {
      TreeNode *node = model.nodeOf(reinterpret_cast<HTREEITEM>(lParam), code == TVGN_CHILD);
      if (!node)
        return 0;
      if (code == TVGN_CHILD) {
        found = node->children.empty() ? nullptr : node->children.front().get();
      } else if (code == TVGN_PARENT) {
        found = node->parent == root ? nullptr : node->parent;
      } else if (code == TVGN_NEXT || code == TVGN_PREVIOUS) {
        int row = TreeViewModel::rowOf(node) + (code == TVGN_NEXT ? 1 : -1);
        auto &siblings = node->parent->children;
        found = row >= 0 && row < static_cast<int>(siblings.size())
                    ? siblings[static_cast<size_t>(row)].get()
                    : nullptr;
      }
    }
    return reinterpret_cast<LRESULT>(found ? handleOf(found) : nullptr);
  }
  case TVM_SELECTITEM: {
    if (static_cast<UINT>(wParam) != TVGN_CARET)
      return FALSE;
    auto target = reinterpret_cast<HTREEITEM>(lParam);
    TreeNode *node = model.nodeOf(target, false);
    if (target && !node)
      return FALSE;
    view->byMessage_ = true;
    view->selectionModel()->setCurrentIndex(model.indexOf(node),
                                            QItemSelectionModel::ClearAndSelect);
    view->byMessage_ = false;
    return TRUE;
  }
  case TVM_GETITEMA: {
    TreeNode *node = item ? model.nodeOf(item->hItem, false) : nullptr;
    if (!node)
      return FALSE;
    if (item->mask & TVIF_TEXT)
      copyTextToBuffer(node->text, item->pszText, item->cchTextMax);
    if (item->mask & TVIF_PARAM)
      item->lParam = node->param;
    if (item->mask & TVIF_STATE)
      item->state = view->stateOf(node) & item->stateMask;
    if (item->mask & TVIF_CHILDREN)
      item->cChildren = node->children.empty() ? node->cChildren : 1;
    if (item->mask & TVIF_IMAGE)
      item->iImage = node->image;
    if (item->mask & TVIF_SELECTEDIMAGE)
      item->iSelectedImage = node->selectedImage;
    return TRUE;
  }
  case TVM_SETITEMA: {
    TreeNode *node = item ? model.nodeOf(item->hItem, false) : nullptr;
    if (!node)
      return FALSE;
    if ((item->mask & TVIF_TEXT) && item->pszText) {
      node->text = QString::fromUtf8(item->pszText);
      TreeViewModel::keepOrderFlag(node);
    }
    if (item->mask & TVIF_PARAM)
      node->param = item->lParam;
    if (item->mask & TVIF_CHILDREN)
      node->cChildren = item->cChildren;
    if (item->mask & TVIF_IMAGE)
      node->image = item->iImage;
    if (item->mask & TVIF_SELECTEDIMAGE)
      node->selectedImage = item->iSelectedImage;
    model.changed(node);
    return TRUE;
  }
  case TVM_SETIMAGELIST: {
    auto which = static_cast<int>(wParam);
    HIMAGELIST *slot = which == TVSIL_NORMAL  ? &model.images
                       : which == TVSIL_STATE ? &model.stateImages
                                              : nullptr;
    if (!slot)
      return 0;
    HIMAGELIST before = *slot;
    *slot = reinterpret_cast<HIMAGELIST>(lParam);
    if (which == TVSIL_NORMAL) {
      QSize size = imageListSize(model.images);
      view->setIconSize(size.isEmpty() ? QSize() : size);
      view->viewport()->update();
    }
    return reinterpret_cast<LRESULT>(before);
  }
  case TVM_GETIMAGELIST: {
    auto which = static_cast<int>(wParam);
    return reinterpret_cast<LRESULT>(which == TVSIL_NORMAL  ? model.images
                                     : which == TVSIL_STATE ? model.stateImages
                                                            : nullptr);
  }
  default: return DefWindowProcA(model.handle(), message, wParam, lParam);
  }
}

LRESULT TreeViewWidget::handleMessage(QWidget *widget, UINT message, WPARAM wParam, LPARAM lParam) {
  return treeMessage(static_cast<TreeViewWidget *>(widget), message, wParam, lParam);
}

} // namespace

QWidget *makeTreeViewWidget(WindowRecord &record, QWidget *parent) {
  return new TreeViewWidget(record.style, parent);
}

QModelIndex treeViewIndex(HWND tree, HTREEITEM item) {
  auto record = findWindow(tree);
  if (!record || record->kind != WidgetKind::TreeView || !record->widget)
    return {};
  auto indexOf =
      reinterpret_cast<IndexOfFn>(record->widget->property("plimTreeIndexOf").toULongLong());
  return indexOf ? indexOf(record->widget, item) : QModelIndex();
}

} // namespace platform::ui
