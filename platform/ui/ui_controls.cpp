// platform/ui/ui_controls.cpp - buttons, edits, statics, combo and list boxes, progress bars
//
// Windows rules kept: an automatic radio button checks itself and clears the other
// radio buttons of its group (the siblings from the last WS_GROUP control up to the
// next); a plain check box or radio button changes only when told (BM_SETCHECK);
// notifications go to the parent only for what the user did (CBN_SELCHANGE,
// CBN_EDITCHANGE when the user types in an editable combo box, LBN_SELCHANGE), while EN_CHANGE follows every change of an edit's text; CBS_SORT and
// LBS_SORT insert in order without regard to case.
// Beneath: QPushButton, QCheckBox, QRadioButton, QGroupBox, QLineEdit, QPlainTextEdit,
// QLabel, QComboBox, QListWidget, QProgressBar.
// Failures: CB_ERR / LB_ERR for an index out of range, as Windows answers.

#include "platform/ui/ui_controls_impl.h"
#include "platform/ui/ui_edit.h"
#include "platform/ui/ui_list_box_impl.h"

#include "platform/ui/ui_views_impl.h"
#include "platform/ui/ui_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QItemSelectionModel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>

#include <algorithm>
#include <cstring>

namespace platform::ui {

namespace {

// A check box or radio button takes a click anywhere in its rectangle, as on Windows
// (Qt's take it on the box and the label only).
template <typename Button> class WholeRectButton : public Button {
public:
  using Button::Button;

protected:
  bool hitButton(const QPoint &pos) const override { return this->rect().contains(pos); }
};

// A static's text as given, kept on the label (whichever copy of the layer made it): the
// label shows it without its mnemonic marks until it has a control to give them to.
constexpr char kStaticTextProperty[] = "plimStaticText";
constexpr char kStaticPrefixesProperty[] = "plimStaticPrefixes";

// "&x" becomes "x", "&&" a single "&", as a static shows its text.
QString withoutPrefixes(const QString &text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size())
      ++i;
    shown += text[i];
  }
  return shown;
}

void showStaticText(QLabel &label) {
  QString text = label.property(kStaticTextProperty).toString();
  bool prefixes = label.property(kStaticPrefixesProperty).toBool();
  // Qt draws a label's mnemonic only when it has a buddy; without one the marks go.
  label.setText(!prefixes || label.buddy() ? text : withoutPrefixes(text));
}

// A static that marks a mnemonic gives it to the control made right after it (the next
// in tab order), which Alt and the letter then give the focus.
void takeMnemonicOfStaticBefore(QWidget &control) {
  QWidget *parent = control.parentWidget();
  if (!parent || control.focusPolicy() == Qt::NoFocus)
    return;
  const QObjectList &children = parent->children();
  for (qsizetype i = children.indexOf(&control) - 1; i >= 0; --i) {
    if (!children[i]->isWidgetType())
      continue;
    auto *label = qobject_cast<QLabel *>(children[i]);
    if (label && label->property(kStaticPrefixesProperty).toBool() && !label->buddy()) {
      label->setBuddy(&control);
      showStaticText(*label);
    }
    return;
  }
}

// A static shows its text as plain text, as Windows draws it (never as markup, whatever
// the text holds); with SS_NOPREFIX every "&" shows as it is.
class StaticLabel : public QLabel {
public:
  StaticLabel(QWidget *parent, bool prefixes) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setProperty(kStaticPrefixesProperty, prefixes);
  }
};

bool isAutomatic(DWORD style) {
  DWORD type = style & BS_TYPEMASK;
  return type == BS_AUTOCHECKBOX || type == BS_AUTORADIOBUTTON || type == BS_AUTO3STATE;
}

// The radio buttons of `hwnd`'s group, itself included.
std::vector<HWND> radioGroupOf(HWND hwnd) {
  HWND parent = GetParent(hwnd);
  std::vector<HWND> siblings;
  for (HWND child = FindWindowExA(parent, nullptr, nullptr, nullptr); child;
       child = FindWindowExA(parent, child, nullptr, nullptr))
    siblings.push_back(child);
  auto at = std::find(siblings.begin(), siblings.end(), hwnd);
  if (at == siblings.end())
    return {hwnd};
  auto styleOf = [](HWND w) { return static_cast<DWORD>(GetWindowLongPtrA(w, GWL_STYLE)); };
  auto first = at;
  while (first != siblings.begin() && !(styleOf(*first) & WS_GROUP))
    --first;
  auto last = at + 1;
  while (last != siblings.end() && !(styleOf(*last) & WS_GROUP))
    ++last;
  std::vector<HWND> group;
  for (auto it = first; it != last; ++it) {
    auto record = findWindow(*it);
    if (record && record->kind == WidgetKind::RadioButton)
      group.push_back(*it);
  }
  return group;
}

void setButtonCheck(WindowRecord &record, int check) {
  auto *button = qobject_cast<QAbstractButton *>(record.widget.data());
  if (!button)
    return;
  if (auto *box = qobject_cast<QCheckBox *>(button)) {
    box->setCheckState(check == BST_CHECKED         ? Qt::Checked
                       : check == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                    : Qt::Unchecked);
    return;
  }
  button->setChecked(check == BST_CHECKED);
}

int buttonCheck(const WindowRecord &record) {
  if (auto *box = qobject_cast<QCheckBox *>(record.widget.data()))
    return box->checkState() == Qt::Checked            ? BST_CHECKED
           : box->checkState() == Qt::PartiallyChecked ? BST_INDETERMINATE
                                                       : BST_UNCHECKED;
  auto *button = qobject_cast<QAbstractButton *>(record.widget.data());
  return button && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

// A click as Windows handles it, once Qt has toggled the button its own way.
void buttonClicked(HWND hwnd) {
  auto record = findWindow(hwnd);
  if (!record)
    return;
  bool checkable = record->kind == WidgetKind::RadioButton || record->kind == WidgetKind::CheckBox;
  if (checkable && !isAutomatic(record->style)) {
    // Undo Qt's step: the owner sets the state itself.
    auto *button = record->widget.data();
    setButtonCheck(*record, button->property("plimCheckBefore").toInt());
  } else if (record->kind == WidgetKind::RadioButton) {
    for (HWND other : radioGroupOf(hwnd))
      if (auto r = findWindow(other))
        setButtonCheck(*r, other == hwnd ? BST_CHECKED : BST_UNCHECKED);
  }
  notifyParent(hwnd, BN_CLICKED);
}

// The handle of a control's widget, read when a signal comes (it is set after the
// widget is made).
HWND handleOf(const QWidget *widget) {
  return reinterpret_cast<HWND>(static_cast<UINT_PTR>(widget->property("plimHwnd").toULongLong()));
}

void connectButton(QAbstractButton *button) {
  QObject::connect(button, &QAbstractButton::pressed, [button] {
    if (auto record = findWindowOf(button))
      button->setProperty("plimCheckBefore", buttonCheck(*record));
  });
  QObject::connect(button, &QAbstractButton::clicked,
                   [button] { buttonClicked(handleOf(button)); });
}

// Sorted insertion point for a sorted list (no regard to case).
template <typename Count, typename TextAt>
int sortedIndex(const QString &text, Count count, TextAt textAt) {
  int n = count();
  int i = 0;
  while (i < n && QString::compare(textAt(i), text, Qt::CaseInsensitive) <= 0)
    ++i;
  return i;
}

LRESULT copyItemText(const QString &text, LPARAM buffer) {
  QByteArray bytes = text.toUtf8();
  if (buffer) {
    // Windows' item-text messages take no buffer size: the caller sized it by *TEXTLEN.
    std::memcpy(reinterpret_cast<char *>(buffer), bytes.constData(),
                static_cast<size_t>(bytes.size()));
    reinterpret_cast<char *>(buffer)[bytes.size()] = '\0';
  }
  return bytes.size();
}

QString textParam(LPARAM lParam) {
  return QString::fromUtf8(lParam ? reinterpret_cast<LPCSTR>(lParam) : "");
}

LRESULT comboMessage(WindowRecord &record, QComboBox *combo, UINT message, WPARAM wParam,
                     LPARAM lParam) {
  int index = static_cast<int>(static_cast<INT_PTR>(wParam));
  switch (message) {
  case CB_ADDSTRING: {
    QString text = textParam(lParam);
    int at = (record.style & CBS_SORT) ? sortedIndex(
                                             text, [&] { return combo->count(); },
                                             [&](int i) { return combo->itemText(i); })
                                       : combo->count();
    QSignalBlocker block(combo);
    int current = combo->currentIndex();
    combo->insertItem(at, text);
    combo->setCurrentIndex(current < 0 ? -1 : (current >= at ? current + 1 : current));
    return at;
  }
  case CB_INSERTSTRING: {
    if (index > combo->count())
      return CB_ERR;
    int at = index < 0 ? combo->count() : index;
    QSignalBlocker block(combo);
    int current = combo->currentIndex();
    combo->insertItem(at, textParam(lParam));
    combo->setCurrentIndex(current < 0 ? -1 : (current >= at ? current + 1 : current));
    return at;
  }
  case CB_DELETESTRING:
    if (index < 0 || index >= combo->count())
      return CB_ERR;
    combo->removeItem(index);
    return combo->count();
  case CB_GETCOUNT: return combo->count();
  case CB_GETCURSEL: return combo->currentIndex() < 0 ? CB_ERR : combo->currentIndex();
  case CB_SETCURSEL:
    if (index < 0 || index >= combo->count()) {
      combo->setCurrentIndex(-1);
      return CB_ERR;
    }
    combo->setCurrentIndex(index);
    return index;
  case CB_GETLBTEXT:
    if (index < 0 || index >= combo->count())
      return CB_ERR;
    return copyItemText(combo->itemText(index), lParam);
  case CB_GETLBTEXTLEN:
    if (index < 0 || index >= combo->count())
      return CB_ERR;
    return combo->itemText(index).toUtf8().size();
  case CB_RESETCONTENT: combo->clear(); return TRUE;
  case CB_FINDSTRINGEXACT: {
    QString text = textParam(lParam);
    int n = combo->count();
    for (int k = 1; k <= n; ++k) {
      int i = (std::max(index, -1) + k) % n;
      if (QString::compare(combo->itemText(i), text, Qt::CaseInsensitive) == 0)
        return i;
    }
    return CB_ERR;
  }
  case CB_GETITEMDATA:
    if (index < 0 || index >= combo->count())
      return CB_ERR;
    return static_cast<LRESULT>(combo->itemData(index).toLongLong());
  case CB_SETITEMDATA:
    if (index < 0 || index >= combo->count())
      return CB_ERR;
    combo->setItemData(index, QVariant::fromValue<qlonglong>(lParam));
    return TRUE;
  default: return DefWindowProcA(record.handle, message, wParam, lParam);
  }
}

LRESULT listMessage(WindowRecord &record, QListWidget *list, UINT message, WPARAM wParam,
                    LPARAM lParam) {
  int index = static_cast<int>(static_cast<INT_PTR>(wParam));
  QSignalBlocker block(list);
  if (LRESULT answer = 0; listSelectionMessage(record, list, message, wParam, lParam, answer))
    return answer;
  switch (message) {
  case LB_ADDSTRING: {
    QString text = textParam(lParam);
    int at = (record.style & LBS_SORT) ? sortedIndex(
                                             text, [&] { return list->count(); },
                                             [&](int i) { return list->item(i)->text(); })
                                       : list->count();
    list->insertItem(at, text);
    return at;
  }
  case LB_INSERTSTRING: {
    if (index > list->count())
      return LB_ERR;
    int at = index < 0 ? list->count() : index;
    list->insertItem(at, textParam(lParam));
    return at;
  }
  case LB_DELETESTRING: {
    if (index < 0 || index >= list->count())
      return LB_ERR;
    bool wasSelected = list->item(index)->isSelected();
    delete list->takeItem(index);
    // Windows selects nothing in place of a deleted selected item; Qt selects its
    // neighbour.
    if (wasSelected)
      list->selectionModel()->clear();
    return list->count();
  }
  case LB_GETCOUNT: return list->count();
  case LB_GETCURSEL: {
    // The selected item, not Qt's current row: that stays on a neighbour when the
    // selected item is deleted, where Windows answers that nothing is selected.
    const QList<QListWidgetItem *> selected = list->selectedItems();
    return selected.isEmpty() ? LB_ERR : list->row(selected.front());
  }
  case LB_SETCURSEL:
    if (index < 0 || index >= list->count()) {
      list->clearSelection();
      list->setCurrentRow(-1);
      return LB_ERR;
    }
    list->setCurrentRow(index);
    return index;
  case LB_GETTEXT:
    if (index < 0 || index >= list->count())
      return LB_ERR;
    return copyItemText(list->item(index)->text(), lParam);
  case LB_GETTEXTLEN:
    if (index < 0 || index >= list->count())
      return LB_ERR;
    return list->item(index)->text().toUtf8().size();
  case LB_RESETCONTENT: list->clear(); return TRUE;
  case LB_FINDSTRINGEXACT: {
    QString text = textParam(lParam);
    int n = list->count();
    for (int k = 1; k <= n; ++k) {
      int i = (std::max(index, -1) + k) % n;
      if (QString::compare(list->item(i)->text(), text, Qt::CaseInsensitive) == 0)
        return i;
    }
    return LB_ERR;
  }
  case LB_GETITEMDATA:
    if (index < 0 || index >= list->count())
      return LB_ERR;
    return static_cast<LRESULT>(list->item(index)->data(Qt::UserRole).toLongLong());
  case LB_SETITEMDATA:
    if (index < 0 || index >= list->count())
      return LB_ERR;
    list->item(index)->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(lParam));
    return TRUE;
  default: return DefWindowProcA(record.handle, message, wParam, lParam);
  }
}

// Selection and modification of a one-line edit, in characters. The caret is the end
// of the selection that moves (Windows' EM_GETSEL gives start and end in order). The
// modification flag is the user's: typing and pasting set it, WM_SETTEXT clears it.
LRESULT lineEditMessage(QLineEdit *edit, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case EM_GETSEL: {
    int start = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
    int end = edit->hasSelectedText() ? edit->selectionEnd() : start;
    if (wParam)
      *reinterpret_cast<DWORD *>(wParam) = static_cast<DWORD>(start);
    if (lParam)
      *reinterpret_cast<DWORD *>(lParam) = static_cast<DWORD>(end);
    return MAKELONG(std::min(start, 0xFFFF), std::min(end, 0xFFFF));
  }
  case EM_SETSEL: {
    int length = static_cast<int>(edit->text().size());
    int start = static_cast<int>(static_cast<INT_PTR>(wParam));
    int end = static_cast<int>(static_cast<INT_PTR>(lParam));
    if (start < 0) { // -1 takes the selection away
      edit->deselect();
      return TRUE;
    }
    if (end < 0 || end > length)
      end = length;
    start = std::min(start, length);
    // The caret goes to `end`, as Windows puts it.
    edit->setCursorPosition(start);
    if (start != end)
      edit->cursorForward(true, end - start);
    else
      edit->deselect();
    return TRUE;
  }
  case EM_SCROLLCARET: return TRUE; // a QLineEdit always keeps its cursor in view
  case EM_GETMODIFY: return edit->isModified() ? TRUE : FALSE;
  case EM_SETMODIFY: edit->setModified(wParam != 0); return 0;
  default: return 0;
  }
}

LRESULT progressMessage(WindowRecord &record, QProgressBar *bar, UINT message, WPARAM wParam,
                        LPARAM lParam) {
  switch (message) {
  case PBM_SETRANGE: {
    LRESULT before = MAKELONG(bar->minimum(), bar->maximum());
    bar->setRange(LOWORD(lParam), HIWORD(lParam));
    return before;
  }
  case PBM_SETRANGE32: {
    LRESULT before = MAKELONG(bar->minimum(), bar->maximum());
    bar->setRange(static_cast<int>(wParam), static_cast<int>(lParam));
    return before;
  }
  case PBM_SETPOS: {
    int before = std::max(bar->value(), bar->minimum());
    // Windows clamps the position into the range; Qt would ignore it.
    bar->setValue(std::clamp(static_cast<int>(wParam), bar->minimum(), bar->maximum()));
    return before;
  }
  case PBM_GETPOS: return std::max(bar->value(), bar->minimum());
  default: return DefWindowProcA(record.handle, message, wParam, lParam);
  }
}

} // namespace

QWidget *makeControlWidget(WindowRecord &record, QWidget *parent) {
  QWidget *widget = nullptr;
  switch (record.kind) {
  case WidgetKind::Dialog: widget = makeDialogWidget(record, parent); break;
  case WidgetKind::PushButton: {
    auto *button = new QPushButton(parent);
    button->setDefault((record.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
    button->setAutoDefault(false);
    connectButton(button);
    widget = button;
    break;
  }
  case WidgetKind::CheckBox: {
    auto *box = new WholeRectButton<QCheckBox>(parent);
    DWORD type = record.style & BS_TYPEMASK;
    box->setTristate(type == BS_3STATE || type == BS_AUTO3STATE);
    connectButton(box);
    widget = box;
    break;
  }
  case WidgetKind::RadioButton: {
    auto *radio = new WholeRectButton<QRadioButton>(parent);
    // Windows groups radio buttons by WS_GROUP, not by parent.
    radio->setAutoExclusive(false);
    connectButton(radio);
    widget = radio;
    break;
  }
  case WidgetKind::GroupBox: widget = new QGroupBox(parent); break;
  case WidgetKind::Edit: {
    auto *edit = new QLineEdit(parent);
    if (record.style & ES_PASSWORD)
      edit->setEchoMode(QLineEdit::Password);
    edit->setReadOnly(record.style & ES_READONLY);
    if (record.style & ES_NUMBER)
      edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
    QObject::connect(edit, &QLineEdit::textChanged,
                     [edit] { notifyParent(handleOf(edit), EN_CHANGE); });
    widget = edit;
    break;
  }
  case WidgetKind::MultiLineEdit: {
    auto *edit = new QPlainTextEdit(parent);
    edit->setReadOnly(record.style & ES_READONLY);
    QObject::connect(edit, &QPlainTextEdit::textChanged,
                     [edit] { notifyParent(handleOf(edit), EN_CHANGE); });
    widget = edit;
    break;
  }
  case WidgetKind::Static: {
    auto *label = new StaticLabel(parent, !(record.style & SS_NOPREFIX));
    if ((record.style & SS_TYPEMASK) == SS_ICON)
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    else if ((record.style & SS_TYPEMASK) == SS_CENTER)
      label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(true);
    widget = label;
    break;
  }
  case WidgetKind::ComboBox: {
    auto *combo = new QComboBox(parent);
    combo->setEditable((record.style & 0x3u) == CBS_DROPDOWN);
    QObject::connect(combo, &QComboBox::activated,
                     [combo] { notifyParent(handleOf(combo), CBN_SELCHANGE); });
    if (QLineEdit *line = combo->lineEdit())
      QObject::connect(line, &QLineEdit::textEdited,
                       [combo] { notifyParent(handleOf(combo), CBN_EDITCHANGE); });
    widget = combo;
    break;
  }
  case WidgetKind::ListBox: {
    auto *list = new QListWidget(parent);
    setListSelectionMode(list, record.style);
    QObject::connect(list, &QListWidget::itemSelectionChanged, [list] {
      auto r = findWindowOf(list);
      if (r && (r->style & LBS_NOTIFY))
        notifyParent(r->handle, LBN_SELCHANGE);
    });
    QObject::connect(list, &QListWidget::itemDoubleClicked, [list] {
      auto r = findWindowOf(list);
      if (r && (r->style & LBS_NOTIFY))
        notifyParent(r->handle, LBN_DBLCLK);
    });
    widget = list;
    break;
  }
  case WidgetKind::Progress: {
    auto *bar = new QProgressBar(parent);
    bar->setRange(0, 100);
    bar->setTextVisible(false);
    widget = bar;
    break;
  }
  case WidgetKind::ListView: widget = makeListViewWidget(record, parent); break;
  case WidgetKind::TreeView: widget = makeTreeViewWidget(record, parent); break;
  case WidgetKind::Generic: widget = new QWidget(parent); break;
  }
  if (widget && record.kind != WidgetKind::Static)
    takeMnemonicOfStaticBefore(*widget);
  return widget;
}

QString controlText(const WindowRecord &record) {
  QWidget *widget = record.widget;
  if (!widget)
    return {};
  if (auto *button = qobject_cast<QAbstractButton *>(widget))
    return button->text();
  if (auto *group = qobject_cast<QGroupBox *>(widget))
    return group->title();
  if (auto *edit = qobject_cast<QLineEdit *>(widget))
    return edit->text();
  if (auto *edit = qobject_cast<QPlainTextEdit *>(widget))
    return edit->toPlainText().replace("\n", "\r\n");
  if (auto *label = qobject_cast<QLabel *>(widget)) {
    QVariant text = label->property(kStaticTextProperty);
    return text.isValid() ? text.toString() : label->text();
  }
  if (auto *combo = qobject_cast<QComboBox *>(widget))
    return combo->currentText();
  return widget->windowTitle();
}

void setControlText(WindowRecord &record, const QString &text) {
  QWidget *widget = record.widget;
  if (!widget)
    return;
  if (auto *button = qobject_cast<QAbstractButton *>(widget))
    button->setText(text);
  else if (auto *group = qobject_cast<QGroupBox *>(widget))
    group->setTitle(text);
  else if (auto *edit = qobject_cast<QLineEdit *>(widget))
    edit->setText(text);
  else if (auto *edit = qobject_cast<QPlainTextEdit *>(widget))
    edit->setPlainText(QString(text).replace("\r\n", "\n"));
  else if (auto *label = qobject_cast<QLabel *>(widget)) {
    if ((record.style & SS_TYPEMASK) == SS_ICON)
      showNamedStaticIcon(record, text);
    else {
      label->setProperty(kStaticTextProperty, text);
      showStaticText(*label);
    }
  } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
    if (combo->isEditable())
      combo->setEditText(text);
  } else
    widget->setWindowTitle(text);
}

LRESULT controlClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto record = findWindow(hwnd);
  if (!record || !record->widget)
    return 0;
  QWidget *widget = record->widget;
  switch (record->kind) {
  case WidgetKind::PushButton:
  case WidgetKind::CheckBox:
  case WidgetKind::RadioButton:
    if (message == BM_GETCHECK)
      return buttonCheck(*record);
    if (message == BM_SETCHECK) {
      setButtonCheck(*record, static_cast<int>(wParam));
      return 0;
    }
    if (message == BM_CLICK) {
      static_cast<QAbstractButton *>(widget)->click();
      return 0;
    }
    break;
  case WidgetKind::Edit:
    if (message == EM_LIMITTEXT) {
      // 0 means the largest limit.
      static_cast<QLineEdit *>(widget)->setMaxLength(wParam ? static_cast<int>(wParam) : 32767);
      return 0;
    }
    if (message == EM_SETREADONLY) {
      static_cast<QLineEdit *>(widget)->setReadOnly(wParam != 0);
      return TRUE;
    }
    if (message >= EM_GETSEL && message <= EM_SETMODIFY)
      return lineEditMessage(static_cast<QLineEdit *>(widget), message, wParam, lParam);
    break;
  case WidgetKind::MultiLineEdit:
    if (message == EM_SETREADONLY) {
      static_cast<QPlainTextEdit *>(widget)->setReadOnly(wParam != 0);
      return TRUE;
    }
    break;
  case WidgetKind::ComboBox:
    return comboMessage(*record, static_cast<QComboBox *>(widget), message, wParam, lParam);
  case WidgetKind::ListBox:
    return listMessage(*record, static_cast<QListWidget *>(widget), message, wParam, lParam);
  case WidgetKind::Progress:
    return progressMessage(*record, static_cast<QProgressBar *>(widget), message, wParam, lParam);
  case WidgetKind::ListView:
  case WidgetKind::TreeView: return itemViewMessage(*record, message, wParam, lParam);
  case WidgetKind::Static:
    if (message == STM_GETICON)
      return reinterpret_cast<LRESULT>(record->shownIcon);
    if (message == STM_SETICON) {
      HICON previous = record->shownIcon;
      showStaticIcon(*record, reinterpret_cast<HICON>(wParam));
      return reinterpret_cast<LRESULT>(previous);
    }
    break;
  case WidgetKind::Dialog:
  case WidgetKind::GroupBox:
  case WidgetKind::Generic: break;
  }
  return DefWindowProcA(hwnd, message, wParam, lParam);
}

} // namespace platform::ui
