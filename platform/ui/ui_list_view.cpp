// platform/ui/ui_list_view.cpp - the list-view control over a Qt item view
//
// A QTreeView without branches shows the report view; a flat model holds the rows (or,
// for LVS_OWNERDATA, only their count, asking the parent for each text). Selection and
// focus are Qt's selection model; the state image (check box) is the model's. Every
// change of those reaches the parent as LVN_ITEMCHANGED, whoever made it.
// Beneath: QTreeView, QHeaderView, QAbstractTableModel, QItemSelectionModel.
// Failures: -1 / FALSE for an index out of range or a message that does not apply
//   (inserting into a virtual list, sorting one).

#include "platform/ui/ui_list_view.h"

#include "platform/ui/ui_gdi_impl.h"
#include "platform/ui/ui_images_impl.h"
#include "platform/ui/ui_owner_draw.h"
#include "platform/ui/ui_views_impl.h"
#include "platform/ui/ui_window.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QMouseEvent>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>
#include <vector>

namespace platform::ui {

namespace {

// The longest text a virtual list asks its parent for, NUL included.
constexpr int kDispInfoTextMax = 260;
// State images count from 1, and 0 means the item has none. In an item's state the number sits
// from bit 12 up, so 1 is 0x1000 and 2 is 0x2000.
constexpr UINT kUnchecked = 1;
constexpr UINT kChecked = 2;

// A null pointer becomes an empty text; other text is read as UTF-8, the encoding copyTextToBuffer
// writes back.
QString textIn(LPCSTR text) { return QString::fromUtf8(text ? text : ""); }

// Holds columns and rows for the view and for handleMessage alike. Every structural change is
// wrapped in Qt's begin/end or layout signals, which is how the selection and the header keep in
// step; rows_ and columns_ must not be changed outside such a pair. With ownerData_ set, rows_
// stays empty and the questions go to the parent by LVN_GETDISPINFOA.
class ListViewModel : public QAbstractTableModel {
public:
  struct Column {
    QString text;
    int fmt = LVCFMT_LEFT;
  };
  struct Row {
    // May be shorter than the number of columns; textAt answers an empty text for the rest.
    std::vector<QString> texts; // by sub-item
    LPARAM param = 0;
    UINT stateImage = 0;
    int image = 0; // an index of the small image list, or I_IMAGECALLBACK
  };

  ListViewModel(QWidget *view, bool ownerData) : view_(view), ownerData_(ownerData) {}

  bool ownerData() const { return ownerData_; }
  bool hasCheckBoxes() const { return exStyle_ & LVS_EX_CHECKBOXES; }
  // Both kinds of list take their row count from here, so isItem is the range check for either.
  int count() const { return ownerData_ ? virtualCount_ : static_cast<int>(rows_.size()); }
  bool isItem(int i) const { return i >= 0 && i < count(); }

  // Only the invisible root has rows; answering 0 beneath any item keeps the model flat.
  int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : count(); }
  int columnCount(const QModelIndex &parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
  }

  // Nothing is cached for a virtual list: each request for a text, and for an image or check box
  // where those are shown, sends the parent a notification while the view paints or measures.
  QVariant data(const QModelIndex &index, int role) const override {
    if (!index.isValid())
      return {};
    if (role == Qt::DisplayRole)
      return textAt(index.row(), index.column());
    if (role == Qt::DecorationRole && index.column() == 0 && smallImages) {
      // I_IMAGENONE, or an index the list does not have, gives a null picture, and the cell then
      // shows no decoration.
      QImage picture = imageListPicture(smallImages, imageAt(index.row()));
      return picture.isNull() ? QVariant() : QVariant::fromValue(picture);
    }
    // Only state image 2 shows a tick; 1, 0 and any higher number show an empty box.
    if (role == Qt::CheckStateRole && index.column() == 0 && hasCheckBoxes())
      return stateImageAt(index.row()) == kChecked ? Qt::Checked : Qt::Unchecked;
    if (role == Qt::TextAlignmentRole) {
      // The low two bits of the format hold the justification; masking drops the other LVCFMT
      // flags, so they cannot disturb the comparison.
      int fmt = columns_[static_cast<size_t>(index.column())].fmt & 0x3;
      Qt::Alignment horizontal = fmt == LVCFMT_RIGHT    ? Qt::AlignRight
                                 : fmt == LVCFMT_CENTER ? Qt::AlignHCenter
                                                        : Qt::AlignLeft;
      return QVariant::fromValue(horizontal | Qt::AlignVCenter);
    }
    return {};
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= static_cast<int>(columns_.size()))
      return {};
    return columns_[static_cast<size_t>(section)].text;
  }

  Qt::ItemFlags flags(const QModelIndex &index) const override {
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (index.column() == 0 && hasCheckBoxes())
      f |= Qt::ItemIsUserCheckable;
    return f;
  }

  // The user ticks or clears a check box.
  bool setData(const QModelIndex &index, const QVariant &value, int role) override {
    // Check boxes are the only thing edited through the view; texts change through setText.
    // setStateImage sends the signals, so none is emitted here.
    if (role != Qt::CheckStateRole || !index.isValid())
      return false;
    bool checked = value.toInt() == Qt::Checked;
    setStateImage(index.row(), checked ? kChecked : kUnchecked);
    return true;
  }

  QString textAt(int row, int column) const {
    if (!isItem(row) || column < 0)
      return {};
    if (ownerData_) {
      // Zero-filled, so a parent that does not answer leaves an empty text.
      char buffer[kDispInfoTextMax] = {};
      NMLVDISPINFOA info{};
      info.item.mask = LVIF_TEXT;
      info.item.iItem = row;
      info.item.iSubItem = column;
      info.item.pszText = buffer;
      info.item.cchTextMax = kDispInfoTextMax;
      sendControlNotify(handle(), LVN_GETDISPINFOA, &info.hdr);
      if (!info.item.pszText)
        return {};
      // The parent may point pszText at its own text instead of filling the buffer.
      return QString::fromUtf8(info.item.pszText,
                               static_cast<qsizetype>(strnlen(info.item.pszText, 1u << 20)));
    }
    const Row &r = rows_[static_cast<size_t>(row)];
    return static_cast<size_t>(column) < r.texts.size() ? r.texts[static_cast<size_t>(column)]
                                                        : QString();
  }

  // A virtual list asks the parent only while check boxes are on. The answer is shifted down from
  // its mask bits: 0x2000 gives 2.
  UINT stateImageAt(int row) const {
    if (!isItem(row))
      return 0;
    if (ownerData_) {
      if (!hasCheckBoxes())
        return 0;
      NMLVDISPINFOA info{};
      info.item.mask = LVIF_STATE;
      info.item.iItem = row;
      info.item.stateMask = LVIS_STATEIMAGEMASK;
      sendControlNotify(handle(), LVN_GETDISPINFOA, &info.hdr);
      return (info.item.state & LVIS_STATEIMAGEMASK) >> 12;
    }
    return rows_[static_cast<size_t>(row)].stateImage;
  }

  // The item's image: its own, or the parent's answer for a virtual list or a callback.
  int imageAt(int row) const {
    if (!isItem(row))
      return I_IMAGENONE;
    if (!ownerData_ && rows_[static_cast<size_t>(row)].image != I_IMAGECALLBACK)
      return rows_[static_cast<size_t>(row)].image;
    NMLVDISPINFOA info{};
    info.item.mask = LVIF_IMAGE;
    info.item.iItem = row;
    // Set before asking, so an unanswered request means no image. A callback item's answer is not
    // stored; it is asked for again next time.
    info.item.iImage = I_IMAGENONE;
    info.item.lParam = paramAt(row);
    sendControlNotify(handle(), LVN_GETDISPINFOA, &info.hdr);
    return info.item.iImage;
  }

  bool setImage(int row, int image) {
    if (ownerData_ || !isItem(row))
      return false;
    rows_[static_cast<size_t>(row)].image = image;
    // Without columns there is no valid index to signal. The image is kept all the same and shows
    // once a column exists.
    if (!columns_.empty())
      emit dataChanged(index(row, 0), index(row, 0), {Qt::DecorationRole});
    return true;
  }

  // A virtual list keeps no data words, so its notifications carry 0 here.
  LPARAM paramAt(int row) const {
    return !ownerData_ && isItem(row) ? rows_[static_cast<size_t>(row)].param : 0;
  }

  bool setText(int row, int column, const QString &text) {
    if (ownerData_ || !isItem(row) || column < 0)
      return false;
    Row &r = rows_[static_cast<size_t>(row)];
    // Grows the row just far enough: setting column 3 on a row with one text makes four, with 1
    // and 2 empty.
    if (r.texts.size() <= static_cast<size_t>(column))
      r.texts.resize(static_cast<size_t>(column) + 1);
    r.texts[static_cast<size_t>(column)] = text;
    // Text for a column that is not there yet is stored without a signal, since the view has no
    // cell to repaint.
    if (column < static_cast<int>(columns_.size()))
      emit dataChanged(index(row, column), index(row, column));
    return true;
  }

  bool setParam(int row, LPARAM param) {
    if (ownerData_ || !isItem(row))
      return false;
    rows_[static_cast<size_t>(row)].param = param;
    return true;
  }

  // The state image of a kept item, or of a virtual one (whose state is the parent's:
  // the list only says it changed).
  void setStateImage(int row, UINT image);

  // Returns the place the row really took, or -1 for a virtual list. Callers must go by that
  // value, not by the index they asked for.
  int insertRow(int at, Row row) {
    if (ownerData_)
      return -1;
    // An index past the end appends: 100 in a list of 3 rows becomes 3. A negative one inserts at
    // the front.
    at = std::clamp(at, 0, count());
    // While check boxes are on, a new row without a state image starts as unchecked, the same rule
    // setExStyle applies to rows already there.
    if (hasCheckBoxes() && row.stateImage == 0)
      row.stateImage = kUnchecked;
    beginInsertRows({}, at, at);
    rows_.insert(rows_.begin() + at, std::move(row));
    endInsertRows();
    return at;
  }

  bool removeItem(int row) {
    if (ownerData_ || !isItem(row))
      return false;
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
    return true;
  }

  // Serves both kinds of list: a virtual one drops its count, which is all it holds. The reset
  // also makes the view forget its selection and focus.
  void removeAll() {
    beginResetModel();
    rows_.clear();
    if (ownerData_)
      virtualCount_ = 0;
    endResetModel();
  }

  void setVirtualCount(int n) {
    // A reset, not an insertion or removal, so the selection and focus are lost even when the
    // count only grows. A negative count is taken as 0.
    beginResetModel();
    virtualCount_ = std::max(0, n);
    endResetModel();
  }

  int insertColumn(int at, Column column) {
    at = std::clamp(at, 0, static_cast<int>(columns_.size()));
    beginInsertColumns({}, at, at);
    columns_.insert(columns_.begin() + at, std::move(column));
    endInsertColumns();
    return at;
  }

  bool removeColumn(int at) {
    if (at < 0 || at >= static_cast<int>(columns_.size()))
      return false;
    beginRemoveColumns({}, at, at);
    columns_.erase(columns_.begin() + at);
    // Each row drops its text for the column so the later ones move left with their headers:
    // removing 1 from a, b, c leaves a, c. Rows too short to have that text stay as they are.
    for (Row &r : rows_)
      if (static_cast<size_t>(at) < r.texts.size())
        r.texts.erase(r.texts.begin() + at);
    endRemoveColumns();
    return true;
  }

  // The pointer leads into columns_, so it holds only until a column is next inserted or removed.
  const Column *column(int at) const {
    return at >= 0 && at < static_cast<int>(columns_.size()) ? &columns_[static_cast<size_t>(at)]
                                                             : nullptr;
  }

  DWORD exStyle() const { return exStyle_; }
  void setExStyle(DWORD style) {
    bool checkBoxesBefore = hasCheckBoxes();
    exStyle_ = style;
    // Only rows without a state image are given the unchecked one. Switching check boxes off
    // leaves the numbers stored, so earlier ticks show again when they are switched back on.
    if (hasCheckBoxes() && !checkBoxesBefore)
      for (Row &r : rows_)
        if (r.stateImage == 0)
          r.stateImage = kUnchecked;
    if (count() > 0 && !columns_.empty())
      emit dataChanged(index(0, 0), index(count() - 1, 0));
  }

  // Orders the kept rows by `compare` over their data words; persistent indexes (the
  // selection, the focus) move with their rows.
  bool sort(PFNLVCOMPARE compare, LPARAM sortParam) {
    if (ownerData_ || !compare)
      return false;
    // Sorts row numbers instead of the rows, because the old position of each row is needed below
    // to move the selection and focus.
    std::vector<int> order(rows_.size());
    std::iota(order.begin(), order.end(), 0);
    // `compare` gets the two data words and the caller's value, never row numbers. Rows it calls
    // equal keep their present order.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return compare(rows_[static_cast<size_t>(a)].param, rows_[static_cast<size_t>(b)].param,
                     sortParam) < 0;
    });
    // Must come before the rows move: the view saves its state as persistent indexes on this
    // signal, and those are remapped before layoutChanged.
    emit layoutAboutToBeChanged();
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    // The reverse of `order`: for order 2, 0, 1 the old row 2 is now 0, row 0 is 1 and row 1 is 2,
    // so a selection on old row 0 ends up on row 1.
    std::vector<int> newRowOf(rows_.size());
    for (size_t k = 0; k < order.size(); ++k) {
      sorted.push_back(std::move(rows_[static_cast<size_t>(order[k])]));
      newRowOf[static_cast<size_t>(order[k])] = static_cast<int>(k);
    }
    rows_ = std::move(sorted);
    QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    for (const QModelIndex &i : before)
      after.push_back(index(newRowOf[static_cast<size_t>(i.row())], i.column()));
    changePersistentIndexList(before, after);
    emit layoutChanged();
    return true;
  }

  // Read from the widget at each call, so the model can be built before the window has its handle.
  HWND handle() const { return handleOfViewWidget(view_); }

  // Set while the list changes its own rows (deletion, reset): the selection model's
  // reaction to it is not a state change the parent hears of.
  bool quiet = false;
  // The image lists by LVSIL_* (the report view shows the small one's images).
  HIMAGELIST normalImages = nullptr;
  HIMAGELIST smallImages = nullptr;
  HIMAGELIST stateImages = nullptr;

private:
  // Must be a ListViewWidget: setStateImage casts it to one.
  QWidget *view_;
  bool ownerData_;
  int virtualCount_ = 0;
  DWORD exStyle_ = 0;
  std::vector<Column> columns_;
  std::vector<Row> rows_;
};

class ListViewWidget;

// An owner-drawn list's lines are as high as the parent's WM_MEASUREITEM answer.
class OwnerLineDelegate : public QStyledItemDelegate {
public:
  explicit OwnerLineDelegate(ListViewWidget *view);
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
  ListViewWidget *view_;
};

// Ties the parts together: handleMessage turns window messages into calls on the model and the
// selection model, and the signals of the selection model come back through notifyChanged as
// LVN_ITEMCHANGED. A click by the user and an LVM_SETITEMSTATE from the program therefore take the
// same way to the parent.
class ListViewWidget : public QTreeView {
public:
  ListViewWidget(DWORD style, QWidget *parent)
      : QTreeView(parent), model_(this, style & LVS_OWNERDATA),
        sharesImageLists_(style & LVS_SHAREIMAGELISTS), ownerDraw_(style & LVS_OWNERDRAWFIXED) {
    // Comes before the connections below, because setModel gives the view a new selection model
    // and they must attach to that one.
    setModel(&model_);
    if (ownerDraw_)
      setItemDelegate(new OwnerLineDelegate(this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // The view takes one row's height for all of them, which spares it measuring each row of a
    // long virtual list and suits the single height ownerLineHeight returns.
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    // Whole rows are selected, which the state queries rely on: isRowSelected is true only when
    // every column of the row is selected.
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode((style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                             : QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setSectionsClickable(!(style & LVS_NOSORTHEADER));
    if (style & LVS_NOCOLUMNHEADER)
      header()->hide();
    // Stores the handler's address as a number for itemViewMessage to read back and call. The
    // signature of handleMessage must therefore stay that of ViewMessageFn; the casts would hide a
    // difference.
    setProperty(kViewMessageProperty,
                QVariant::fromValue<qulonglong>(reinterpret_cast<qulonglong>(&handleMessage)));
    connect(header(), &QHeaderView::sectionClicked, this, [this](int section) {
      NMLISTVIEW nm{};
      // A header click belongs to no item, hence -1; the column goes in iSubItem.
      nm.iItem = -1;
      nm.iSubItem = section;
      sendControlNotify(model_.handle(), LVN_COLUMNCLICK, &nm.hdr);
    });
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
      NMITEMACTIVATE nm{};
      nm.iItem = index.row();
      nm.iSubItem = index.column();
      nm.lParam = model_.paramAt(index.row());
      sendControlNotify(model_.handle(), NM_DBLCLK, &nm.hdr);
    });
    // By the time this signal comes the selection model holds the new state, which stateOf reads.
    // Rows that lost the selection are reported before those that gained it.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection &selected, const QItemSelection &deselected) {
              for (int row : rowsOf(deselected))
                notifyChanged(row, LVIS_SELECTED);
              for (int row : rowsOf(selected))
                notifyChanged(row, LVIS_SELECTED);
            });
    // Reports the old focus row first, then the new one. Moving between columns of one row is not
    // a change of row and sends nothing.
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current, const QModelIndex &previous) {
              if (previous.isValid())
                notifyChanged(previous.row(), LVIS_FOCUSED);
              if (current.isValid())
                notifyChanged(current.row(), LVIS_FOCUSED);
            });
  }

  // Without LVS_SHAREIMAGELISTS the lists it was given go with the control.
  ~ListViewWidget() override {
    // Shared lists belong to whoever made them and are left alone.
    if (sharesImageLists_)
      return;
    for (HIMAGELIST list : {model_.normalImages, model_.smallImages, model_.stateImages})
      if (list)
        ImageList_Destroy(list);
  }

  ListViewModel &model() { return model_; }

  // The parent's line height, asked once (the font's line height until it answers).
  int ownerLineHeight(int fontHeight) {
    if (lineHeight_ > 0)
      return lineHeight_;
    // Stored before the parent is asked, so a call that comes in while it handles WM_MEASUREITEM
    // returns this height instead of asking again.
    lineHeight_ = fontHeight;
    auto record = findWindow(model_.handle());
    if (!record || !record->parent || record->destroying)
      return lineHeight_;
    MEASUREITEMSTRUCT measure{};
    measure.CtlType = ODT_LISTVIEW;
    measure.CtlID = static_cast<UINT>(record->id);
    measure.itemHeight = static_cast<UINT>(fontHeight);
    sendToWindow(record->parent, WM_MEASUREITEM, static_cast<WPARAM>(record->id),
                 reinterpret_cast<LPARAM>(&measure));
    // At least 1: a line needs some height, and 0 would read as not yet asked.
    lineHeight_ = std::max(1, static_cast<int>(measure.itemHeight));
    return lineHeight_;
  }

protected:
  // An owner-drawn line is the parent's: it gets the whole line's rectangle and a
  // device context over this painter.
  void drawRow(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
    if (!ownerDraw_) {
      QTreeView::drawRow(painter, option, index);
      return;
    }
    // Without a living parent nobody can draw the line, so it stays blank; the view's own drawing
    // is not used instead.
    auto record = findWindow(model_.handle());
    if (!record || !record->parent || record->destroying)
      return;
    int row = index.row();
    DRAWITEMSTRUCT draw{};
    draw.CtlType = ODT_LISTVIEW;
    draw.CtlID = static_cast<UINT>(record->id);
    draw.itemID = static_cast<UINT>(row);
    draw.itemAction = ODA_DRAWENTIRE;
    if (selectionModel()->isRowSelected(row, {}))
      draw.itemState |= ODS_SELECTED;
    // The focus as GetFocus tells it: its window's focus widget, active or not.
    bool focused = hasFocus() || window()->focusWidget() == this;
    if (focused && currentIndex().isValid() && currentIndex().row() == row)
      draw.itemState |= ODS_FOCUS;
    draw.hwndItem = model_.handle();
    // The line starts where the first column does, scrolled along with it: scrolled by 40 with
    // columns 300 wide in all, it runs from -40 to 260. QRect's bottom() is the last pixel inside
    // while a RECT ends one past it, hence the + 1.
    int left = -horizontalOffset();
    draw.rcItem = {left, option.rect.top(), left + header()->length(), option.rect.bottom() + 1};
    draw.itemData = static_cast<ULONG_PTR>(model_.paramAt(row));
    // Lives until the end of this method, so the parent may use hDC only while it handles the
    // message.
    PainterDeviceContext dc(*painter, font());
    draw.hDC = dc.hdc();
    sendToWindow(record->parent, WM_DRAWITEM, static_cast<WPARAM>(record->id),
                 reinterpret_cast<LPARAM>(&draw));
  }


  // As Windows: a right press picks the row under it first, then NM_RCLICK, then the
  // context-menu request (the window system's own, after this); NM_CLICK on a left
  // release. The row is -1 below the last row.
  void mousePressEvent(QMouseEvent *event) override {
    QTreeView::mousePressEvent(event);
    if (event->button() == Qt::RightButton)
      notifyClick(NM_RCLICK, event->position().toPoint());
  }
  void mouseReleaseEvent(QMouseEvent *event) override {
    QTreeView::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton)
      notifyClick(NM_CLICK, event->position().toPoint());
  }

public:

  // Returns the list that was in the slot without destroying it; from then on it is the caller's,
  // since the destructor sees only what the slots hold. An unknown `which` changes nothing and
  // answers null.
  HIMAGELIST setImageList(int which, HIMAGELIST list) {
    HIMAGELIST *slot = which == LVSIL_NORMAL  ? &model_.normalImages
                       : which == LVSIL_SMALL ? &model_.smallImages
                       : which == LVSIL_STATE ? &model_.stateImages
                                              : nullptr;
    if (!slot)
      return nullptr;
    HIMAGELIST before = *slot;
    *slot = list;
    if (which == LVSIL_SMALL) {
      // Rows make room for the images' size. With no list the size is (0, 0), and the invalid
      // QSize passed instead leaves the choice to the style.
      QSize size = imageListSize(list);
      setIconSize(size.isEmpty() ? QSize() : size);
      viewport()->update();
    }
    return before;
  }

  // Puts an item's state together from two places: the state image from the model, selection and
  // focus from Qt. For a virtual list with check boxes each call sends the parent a request.
  UINT stateOf(int row) {
    UINT state = INDEXTOSTATEIMAGEMASK(model_.stateImageAt(row));
    if (selectionModel()->isRowSelected(row, {}))
      state |= LVIS_SELECTED;
    if (currentIndex().isValid() && currentIndex().row() == row)
      state |= LVIS_FOCUSED;
    return state;
  }

  // `at` is in the viewport's coordinates, as indexAt expects. Off any item the notification still
  // goes out, with item -1, sub-item 0 and data word 0.
  void notifyClick(UINT code, QPoint at) {
    QModelIndex index = indexAt(at);
    NMITEMACTIVATE nm{};
    nm.iItem = index.isValid() ? index.row() : -1;
    nm.iSubItem = index.isValid() ? index.column() : 0;
    nm.ptAction = {at.x(), at.y()};
    nm.lParam = index.isValid() ? model_.paramAt(index.row()) : 0;
    sendControlNotify(model_.handle(), code, &nm.hdr);
  }

  // LVN_ITEMCHANGED for a state change: `changed` are the bits that moved. `oldBits`
  // and `newBits`: the changed bits before and after, where the list cannot read them
  // (a state image, which a virtual list's parent keeps).
  void notifyChanged(int row, UINT changed, std::optional<UINT> oldBits = std::nullopt,
                     std::optional<UINT> newBits = std::nullopt) {
    // The range check drops signals about rows that are already gone.
    if (model_.quiet || !model_.isItem(row))
      return;
    NMLISTVIEW nm{};
    nm.iItem = row;
    nm.uChanged = LVIF_STATE;
    UINT now = stateOf(row);
    // Bits outside `changed` are the current ones; those inside come from the caller if given.
    // This matters for a virtual list, whose parent may still answer the old state image while it
    // is being told of the new one.
    nm.uNewState = (now & ~changed) | (newBits.value_or(now) & changed);
    // Without oldBits the changed bits are taken as flipped. For a focused row (1) that becomes
    // selected (2), the new state is 3 and the old one 1. For a tick, oldBits 0x1000 and newBits
    // 0x2000 are used as they stand.
    nm.uOldState = (nm.uNewState & ~changed) | (oldBits.value_or(~nm.uNewState) & changed);
    nm.lParam = model_.paramAt(row);
    sendControlNotify(model_.handle(), LVN_ITEMCHANGED, &nm.hdr);
  }

  // Only bits in `mask` are touched. Selection and focus send no notification from here: the
  // selection model's signals do, and a second one would tell the parent twice.
  void setState(int row, UINT state, UINT mask) {
    if (mask & LVIS_STATEIMAGEMASK)
      model_.setStateImage(row, (state & LVIS_STATEIMAGEMASK) >> 12);
    QModelIndex index = model_.index(row, 0);
    if (mask & LVIS_SELECTED) {
      bool select = state & LVIS_SELECTED;
      // A single-selection list keeps one selected item, whoever selects.
      QItemSelectionModel::SelectionFlags selectFlag =
          selectionMode() == QAbstractItemView::SingleSelection
              ? QItemSelectionModel::ClearAndSelect
              : QItemSelectionModel::Select;
      // Acts only on a real change. The index names column 0, and the Rows flag widens it to the
      // whole row, without which isRowSelected would stay false in a list of several columns.
      if (select != selectionModel()->isRowSelected(row, {}))
        selectionModel()->select(index, (select ? selectFlag : QItemSelectionModel::Deselect) |
                                            QItemSelectionModel::Rows);
    }
    // Focus moves separately from the selection, so NoUpdate is passed both ways. Taking the focus
    // from a row that does not have it does nothing.
    if (mask & LVIS_FOCUSED) {
      bool focus = state & LVIS_FOCUSED;
      if (focus && currentIndex() != index)
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
      else if (!focus && currentIndex().row() == row)
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    }
  }

  static LRESULT handleMessage(QWidget *widget, UINT message, WPARAM wParam, LPARAM lParam);

private:
  static std::vector<int> rowsOf(const QItemSelection &selection) {
    std::vector<int> rows;
    // One row can turn up in several ranges, as when their columns differ; it is listed once so
    // the parent gets one notification per row. Ranges 2 to 3 and 3 to 4 give 2, 3, 4.
    for (const QItemSelectionRange &range : selection)
      for (int r = range.top(); r <= range.bottom(); ++r)
        if (std::find(rows.begin(), rows.end(), r) == rows.end())
          rows.push_back(r);
    return rows;
  }

  ListViewModel model_;
  bool sharesImageLists_;
  bool ownerDraw_;
  // 0 until ownerLineHeight has first been called.
  int lineHeight_ = 0;
};

// The view is also the QObject parent, so the delegate is deleted with it and view_ stays valid as
// long as the delegate lives.
OwnerLineDelegate::OwnerLineDelegate(ListViewWidget *view) : QStyledItemDelegate(view), view_(view) {}

// Keeps the usual width, which sizing a column to its contents needs, and replaces only the
// height.
QSize OwnerLineDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  size.setHeight(view_->ownerLineHeight(option.fontMetrics.height()));
  return size;
}

// Defined down here because it needs the whole ListViewWidget. A kept item stores the image and
// reports only a difference; a virtual one stores nothing and reports every call, even for an
// equal image.
void ListViewModel::setStateImage(int row, UINT image) {
  if (!isItem(row))
    return;
  // Has to be read before the new image is stored, since it becomes the old state in the
  // notification.
  UINT before = stateImageAt(row);
  if (!ownerData_) {
    if (before == image)
      return;
    rows_[static_cast<size_t>(row)].stateImage = image;
    emit dataChanged(index(row, 0), index(row, 0), {Qt::CheckStateRole});
  }
  static_cast<ListViewWidget *>(view_)->notifyChanged(
      row, LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(before), INDEXTOSTATEIMAGEMASK(image));
}

// Reached through the address the constructor stored, so `widget` is a ListViewWidget. `index` and
// `item` are decoded once for the many messages that use them so; others carry a mask, a width or
// a function in lParam, and there `item` must not be followed.
LRESULT ListViewWidget::handleMessage(QWidget *widget, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *view = static_cast<ListViewWidget *>(widget);
  ListViewModel &model = view->model_;
  int index = static_cast<int>(static_cast<INT_PTR>(wParam));
  auto *item = reinterpret_cast<LVITEMA *>(lParam);
  switch (message) {
  case LVM_GETITEMCOUNT: return model.count();
  case LVM_INSERTITEMA: {
    // Only whole items are inserted; the texts of further columns follow with LVM_SETITEMTEXTA or
    // LVM_SETITEMA.
    if (!item || item->iSubItem != 0)
      return -1;
    ListViewModel::Row row;
    if (item->mask & LVIF_TEXT)
      row.texts.push_back(textIn(item->pszText));
    if (item->mask & LVIF_PARAM)
      row.param = item->lParam;
    if (item->mask & LVIF_IMAGE)
      row.image = item->iImage;
    // Stored in the row before it is inserted, so the first state image causes no LVN_ITEMCHANGED.
    if ((item->mask & LVIF_STATE) && (item->stateMask & LVIS_STATEIMAGEMASK))
      row.stateImage = (item->state & LVIS_STATEIMAGEMASK) >> 12;
    int at = model.insertRow(item->iItem, std::move(row));
    // Selection and focus need an existing row, so they wait until after the insertion and use the
    // index it returned. The state image is masked out because the row already has it.
    if (at >= 0 && (item->mask & LVIF_STATE))
      view->setState(at, item->state, item->stateMask & ~LVIS_STATEIMAGEMASK);
    return at;
  }
  case LVM_SETITEMA: {
    if (!item || !model.isItem(item->iItem))
      return FALSE;
    // The parts are applied in turn and the first that fails ends the message; those before it
    // stay applied. A virtual list refuses texts, data words and images but accepts state.
    if ((item->mask & LVIF_TEXT) &&
        !model.setText(item->iItem, item->iSubItem, textIn(item->pszText)))
      return FALSE;
    if ((item->mask & LVIF_PARAM) && !model.setParam(item->iItem, item->lParam))
      return FALSE;
    // Only an item's first column has an image.
    if ((item->mask & LVIF_IMAGE) && item->iSubItem == 0 &&
        !model.setImage(item->iItem, item->iImage))
      return FALSE;
    if (item->mask & LVIF_STATE)
      view->setState(item->iItem, item->state, item->stateMask);
    return TRUE;
  }
  case LVM_GETITEMA: {
    if (!item || !model.isItem(item->iItem))
      return FALSE;
    if (item->mask & LVIF_TEXT)
      copyTextToBuffer(model.textAt(item->iItem, item->iSubItem), item->pszText, item->cchTextMax);
    if (item->mask & LVIF_PARAM)
      item->lParam = model.paramAt(item->iItem);
    if (item->mask & LVIF_IMAGE)
      item->iImage = item->iSubItem == 0 ? model.imageAt(item->iItem) : I_IMAGENONE;
    // Only the bits the caller asked for in stateMask come back.
    if (item->mask & LVIF_STATE)
      item->state = view->stateOf(item->iItem) & item->stateMask;
    return TRUE;
  }
  case LVM_SETITEMTEXTA:
    // The row comes from wParam here and iItem is ignored; only the sub-item and the text are read
    // from the structure.
    return item && model.setText(index, item->iSubItem, textIn(item->pszText)) ? TRUE : FALSE;
  case LVM_GETITEMTEXTA:
    if (!item || !model.isItem(index))
      return 0;
    return copyTextToBuffer(model.textAt(index, item->iSubItem), item->pszText, item->cchTextMax);
  case LVM_DELETEITEM: {
    // Removing a row can make Qt shift the focus and selection, and its signals arrive during
    // removeItem. The flag must be cleared again right after, or later changes by the user would
    // go unreported.
    model.quiet = true;
    bool removed = model.removeItem(index);
    model.quiet = false;
    return removed ? TRUE : FALSE;
  }
  case LVM_DELETEALLITEMS:
    model.quiet = true;
    model.removeAll();
    model.quiet = false;
    return TRUE;
  case LVM_GETNEXTITEM: {
    UINT flags = static_cast<UINT>(LOWORD(lParam));
    // The search starts after `index`, so -1 begins at row 0 and 4 at row 5. With both flags an
    // item must meet both; with neither, the next row is the answer.
    for (int i = std::max(index + 1, 0); i < model.count(); ++i) {
      UINT state = view->stateOf(i);
      if ((flags & LVNI_SELECTED) && !(state & LVIS_SELECTED))
        continue;
      if ((flags & LVNI_FOCUSED) && !(state & LVIS_FOCUSED))
        continue;
      return i;
    }
    return -1;
  }
  case LVM_GETSELECTEDCOUNT:
    return static_cast<LRESULT>(view->selectionModel()->selectedRows().size());
  case LVM_SETITEMSTATE: {
    if (!item)
      return FALSE;
    // Index -1 means every item; each row goes through setState, so each real change is reported
    // by itself.
    if (index == -1) {
      for (int i = 0; i < model.count(); ++i)
        view->setState(i, item->state, item->stateMask);
      return TRUE;
    }
    if (!model.isItem(index))
      return FALSE;
    view->setState(index, item->state, item->stateMask);
    return TRUE;
  }
  case LVM_GETITEMSTATE:
    // lParam is the mask of wanted bits here, not a pointer.
    return model.isItem(index) ? view->stateOf(index) & static_cast<UINT>(lParam) : 0;
  case LVM_SETITEMCOUNT:
    // A list that keeps its own rows ignores the count, as its rows decide it, but still answers
    // TRUE.
    if (model.ownerData()) {
      model.quiet = true;
      model.setVirtualCount(index);
      model.quiet = false;
    }
    return TRUE;
  case LVM_SORTITEMS:
    // The two words are swapped against what one might expect: lParam carries the compare
    // function, wParam the value passed on to it.
    return model.sort(reinterpret_cast<PFNLVCOMPARE>(lParam), static_cast<LPARAM>(wParam)) ? TRUE
                                                                                           : FALSE;
  case LVM_ENSUREVISIBLE:
    if (!model.isItem(index))
      return FALSE;
    view->scrollTo(model.index(index, 0));
    return TRUE;
  case LVM_INSERTCOLUMNA: {
    auto *column = reinterpret_cast<LVCOLUMNA *>(lParam);
    if (!column)
      return -1;
    ListViewModel::Column c;
    if (column->mask & LVCF_TEXT)
      c.text = textIn(column->pszText);
    if (column->mask & LVCF_FMT)
      c.fmt = column->fmt;
    // The column may land elsewhere than asked: index 10 with three columns gives 3. The width is
    // set at the returned place, and only now, because the header has no such section before the
    // insertion.
    int at = model.insertColumn(index, std::move(c));
    if (column->mask & LVCF_WIDTH)
      view->header()->resizeSection(at, std::max(0, column->cx));
    return at;
  }
  case LVM_GETCOLUMNA: {
    auto *column = reinterpret_cast<LVCOLUMNA *>(lParam);
    const ListViewModel::Column *c = model.column(index);
    if (!column || !c)
      return FALSE;
    if (column->mask & LVCF_TEXT)
      copyTextToBuffer(c->text, column->pszText, column->cchTextMax);
    if (column->mask & LVCF_FMT)
      column->fmt = c->fmt;
    if (column->mask & LVCF_WIDTH)
      column->cx = view->header()->sectionSize(index);
    return TRUE;
  }
  case LVM_DELETECOLUMN: return model.removeColumn(index) ? TRUE : FALSE;
  case LVM_GETCOLUMNWIDTH: return model.column(index) ? view->header()->sectionSize(index) : 0;
  case LVM_SETCOLUMNWIDTH: {
    if (!model.column(index))
      return FALSE;
    // Going through short restores the sign of the 16-bit value: 0xFFFF becomes -1 and 0xFFFE
    // becomes -2, and either one sizes the column to its contents.
    int width = static_cast<int>(static_cast<short>(LOWORD(lParam)));
    if (width < 0) // LVSCW_AUTOSIZE and LVSCW_AUTOSIZE_USEHEADER
      view->resizeColumnToContents(index);
    else
      view->header()->resizeSection(index, width);
    return TRUE;
  }
  case LVM_SETEXTENDEDLISTVIEWSTYLE: {
    DWORD before = model.exStyle();
    // A mask of 0 means all bits, so the whole style is replaced. Otherwise bits outside the mask
    // stay: style 0x20 with mask 0x4 and value 0x4 becomes 0x24.
    DWORD mask = wParam ? static_cast<DWORD>(wParam) : 0xFFFFFFFFu;
    model.setExStyle((before & ~mask) | (static_cast<DWORD>(lParam) & mask));
    return before;
  }
  case LVM_GETEXTENDEDLISTVIEWSTYLE: return model.exStyle();
  case LVM_SETIMAGELIST:
    return reinterpret_cast<LRESULT>(
        view->setImageList(static_cast<int>(wParam), reinterpret_cast<HIMAGELIST>(lParam)));
  case LVM_GETIMAGELIST: {
    auto which = static_cast<int>(wParam);
    return reinterpret_cast<LRESULT>(which == LVSIL_NORMAL  ? model.normalImages
                                     : which == LVSIL_SMALL ? model.smallImages
                                     : which == LVSIL_STATE ? model.stateImages
                                                            : nullptr);
  }
  default: return DefWindowProcA(model.handle(), message, wParam, lParam);
  }
}

} // namespace

// The constructor reads the style once; changing the record's style later does not alter the
// selection mode, the header or the kind of list.
QWidget *makeListViewWidget(WindowRecord &record, QWidget *parent) {
  return new ListViewWidget(record.style, parent);
}

// Finds the handler by the widget's property, so this needs no knowledge of the widget's class. A
// missing widget or property gives 0, and the message gets the default handling.
LRESULT itemViewMessage(WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam) {
  QWidget *widget = record.widget;
  auto handler = reinterpret_cast<ViewMessageFn>(
      widget ? widget->property(kViewMessageProperty).toULongLong() : 0);
  if (!handler)
    return DefWindowProcA(record.handle, message, wParam, lParam);
  return handler(widget, message, wParam, lParam);
}

// `header` must be the first member of its structure, as the parent casts it back to the full
// type. The parent writes its answer into that same structure, which the caller reads after the
// return. With no living parent the structure stays untouched, so callers fill in their fallback
// beforehand.
LRESULT sendControlNotify(HWND from, UINT code, NMHDR *header) {
  auto record = findWindow(from);
  if (!record || !record->parent || record->destroying)
    return 0;
  header->hwndFrom = from;
  header->idFrom = static_cast<UINT_PTR>(record->id);
  header->code = code;
  return sendToWindow(record->parent, WM_NOTIFY, static_cast<WPARAM>(record->id),
                      reinterpret_cast<LPARAM>(header));
}

// `max` counts bytes with the NUL: a buffer of 5 gets "abcd" from "abcdefg" and the answer is 4.
// With no buffer or no room nothing is written and the answer is 0.
int copyTextToBuffer(const QString &text, LPSTR buffer, int max) {
  if (!buffer || max <= 0)
    return 0;
  QByteArray bytes = text.toUtf8();
  int n = std::min(static_cast<int>(bytes.size()), max - 1);
  std::memcpy(buffer, bytes.constData(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

// A widget without the property gives a null handle.
HWND handleOfViewWidget(const QWidget *widget) {
  return reinterpret_cast<HWND>(static_cast<UINT_PTR>(widget->property("plimHwnd").toULongLong()));
}

QAbstractItemView *itemViewOf(HWND hwnd) {
  auto record = findWindow(hwnd);
  if (!record || (record->kind != WidgetKind::ListView && record->kind != WidgetKind::TreeView))
    return nullptr;
  // The cast also answers null when the record has no widget.
  return qobject_cast<QAbstractItemView *>(record->widget.data());
}

// Unlike itemViewOf this refuses a tree view. A row or column out of range gives an invalid index,
// as does a handle that is not a list view's.
QModelIndex listViewIndex(HWND list, int row, int column) {
  auto record = findWindow(list);
  auto *view = record && record->kind == WidgetKind::ListView
                   ? qobject_cast<QAbstractItemView *>(record->widget.data())
                   : nullptr;
  return view ? view->model()->index(row, column) : QModelIndex();
}

} // namespace platform::ui

BOOL ListView_GetCheckState(HWND list, int i) {
  auto state = static_cast<UINT>(
      SendMessageA(list, LVM_GETITEMSTATE, static_cast<WPARAM>(i), LVIS_STATEIMAGEMASK));
  // State image 2 is ticked. 1, no state image and an index out of range, which reads as 0, all
  // answer FALSE.
  return ((state >> 12) == 2) ? TRUE : FALSE;
}

void ListView_SetCheckState(HWND list, int i, BOOL checked) {
  LVITEMA item{};
  // Limits the change to the state image, so selection and focus stay. LVM_SETITEMSTATE does not
  // read the structure's `mask`, so it is left 0; an `i` of -1 sets every item.
  item.stateMask = LVIS_STATEIMAGEMASK;
  item.state = INDEXTOSTATEIMAGEMASK(checked ? 2 : 1);
  SendMessageA(list, LVM_SETITEMSTATE, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
}
