// platform/ui/ui_dialog.cpp - dialog templates, the dialog class and the modal loop
//
// Beneath: QDialog (its accept/reject become WM_COMMAND IDOK/IDCANCEL), QEventLoop for
// the modal loop, QFontMetrics for dialog units.
// Failures: see ui_dialog.h.

#include "platform/ui/ui_dialog.h"

#include "platform/ui/ui_control_colour.h"
#include "platform/ui/ui_controls_impl.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/win/process_shared.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QDialog>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPushButton>

#include <map>
#include <mutex>
#include <utility>

namespace platform::ui {

namespace {

// The process's templates, by module and id: a page or dialog a library keeps under its
// own module handle is found by the program's copy of the layer as well.
struct DialogTemplates {
  std::mutex mutex; // guards byId
  std::map<std::pair<HINSTANCE, int>, DialogTemplate> byId;
};

// The reference comes back unlocked; callers take the mutex before they touch byId.
DialogTemplates &templates() {
  return platform::win::processShared<DialogTemplates>("platform.ui.dialog_templates/1");
}

// A dialog's widget: Qt's own ways of ending a dialog become the commands Windows sends.
class DialogWidget : public QDialog {
public:
  explicit DialogWidget(QWidget *parent) : QDialog(parent) {}

  // QDialog's own accept and reject are not called, so neither closes the dialog. It stays open
  // until its procedure answers the command, usually with EndDialog.
  void accept() override { command(IDOK); }
  void reject() override { command(IDCANCEL); }

protected:
  // QDialog does nothing on Enter when there is no default button, so IDOK is sent here for that
  // case. With a usable default button QDialog clicks it, and Escape reaches reject through the
  // base class.
  void keyPressEvent(QKeyEvent *event) override {
    bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && !hasDefaultButton()) {
      command(IDOK);
      return;
    }
    QDialog::keyPressEvent(event);
  }

private:
  // A default button that is disabled or hidden does not count, so Enter then sends IDOK. The
  // search goes through all descendants, not just direct children.
  bool hasDefaultButton() const {
    for (auto *button : findChildren<QPushButton *>())
      if (button->isDefault() && button->isEnabled() && button->isVisible())
        return true;
    return false;
  }

  void command(int id) {
    auto record = findWindowOf(this);
    if (!record)
      return;
    // The dialog need not have a control with this id: the command is sent all the same, with the
    // null handle as its lParam.
    HWND button = GetDlgItem(record->handle, id);
    sendToWindow(record->handle, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
  }
};

// The width is the average over 52 letters, rounded to the nearest pixel: an advance of 390 gives
// 390 / 26 = 15, then (15 + 1) / 2 = 8. The lower bound of 1 keeps a template from collapsing to
// nothing.
QSize baseUnits(const QWidget *widget) {
  QFontMetrics metrics(widget->font());
  int average =
      (metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) /
      2;
  return QSize(std::max(1, average), std::max(1, metrics.height()));
}

// Horizontal units are quarters of the base width, vertical ones eighths of the base height.
// Multiplying before dividing keeps the precision: at a base width of 7, 5 units give 35 / 4 = 8
// pixels.
RECT toPixels(const QWidget *widget, RECT r) {
  QSize base = baseUnits(widget);
  auto px = [&](LONG v) { return static_cast<LONG>(v * base.width() / 4); };
  auto py = [&](LONG v) { return static_cast<LONG>(v * base.height() / 8); };
  return RECT{px(r.left), py(r.top), px(r.right), py(r.bottom)};
}

// Templates are registered by integer id, so a real string name is refused like an unknown id,
// with the same error.
const DialogTemplate *templateNamed(HINSTANCE instance, LPCSTR name) {
  if (!name || !IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  auto *found = findDialogTemplate(instance, static_cast<int>(reinterpret_cast<ULONG_PTR>(name)));
  if (!found)
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return found;
}

// Makes the dialog and its controls and sends WM_INITDIALOG; the dialog is not shown.
HWND buildDialog(HINSTANCE instance, const DialogTemplate &dialog, HWND parent, DLGPROC dialogProc,
                 LPARAM initParam) {
  // The dialog stays hidden while it is filled; the callers show it once WM_INITDIALOG has been
  // answered.
  DWORD style = dialog.style & ~WS_VISIBLE;
  HWND hwnd = CreateWindowExA(dialog.exStyle, WC_DIALOG, dialog.title.c_str(), style, CW_USEDEFAULT,
                              0, 0, 0, parent, nullptr, instance, nullptr);
  if (!hwnd)
    return nullptr;
  auto record = findWindow(hwnd);
  // The procedure is attached after creation, so messages sent during CreateWindowExA get the
  // defaults of dialogClassProc. The size is set afterwards too, because dialog units need the
  // widget's font.
  record->dialogProc = dialogProc;
  QWidget *widget = record->widget;
  RECT size = toPixels(widget, RECT{dialog.x, dialog.y, dialog.cx, dialog.cy});
  widget->resize(size.right, size.bottom);
  if (style & WS_CHILD)
    widget->move(size.left, size.top);
  HWND firstTabStop = nullptr;
  for (const auto &item : dialog.items) {
    // Corners are converted rather than widths, so items that touch in the template touch on
    // screen. At a base width of 7, an item from 5 to 10 units spans pixels 8 to 17, and a
    // neighbour at 10 starts at 17.
    RECT r = toPixels(widget, RECT{item.x, item.y, item.x + item.cx, item.y + item.cy});
    HWND control = CreateWindowExA(
        item.exStyle, item.className.c_str(), item.text.c_str(), item.style | WS_CHILD, r.left,
        r.top, r.right - r.left, r.bottom - r.top, hwnd,
        reinterpret_cast<HMENU>(static_cast<UINT_PTR>(static_cast<WORD>(item.id))), instance,
        nullptr);
    if (!control) {
      // Destroying the half-built dialog may change the last error, so the control's error is
      // saved and put back.
      DWORD error = GetLastError();
      DestroyWindow(hwnd);
      SetLastError(error);
      return nullptr;
    }
    if (!firstTabStop && (item.style & WS_TABSTOP) && !(item.style & WS_DISABLED))
      firstTabStop = control;
  }
  // The procedure may destroy a control or the whole dialog while it handles WM_INITDIALOG, so
  // both handles are tested again before use.
  if (sendToWindow(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), initParam) &&
      firstTabStop && IsWindow(firstTabStop))
    widgetOf(firstTabStop)->setFocus();
  if (!IsWindow(hwnd))
    return nullptr;
  return hwnd;
}

} // namespace

INT_PTR runModalDialog(HWND hwnd, HWND parent) {
  auto record = findWindow(hwnd);
  if (!record)
    return -1;
  QPointer<QWidget> widget = record->widget;
  QEventLoop loop;
  // The loop must also end when the widget is destroyed without EndDialog; the result is then -1.
  QObject::connect(widget, &QObject::destroyed, &loop, &QEventLoop::quit);
  record->onDialogEnd = [&loop] { loop.quit(); };
  // EndDialog may already have been called during WM_INITDIALOG, before there was a loop to quit.
  // The dialog is then never shown and its result is returned at once.
  if (!record->dialogEnded) {
    widget->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    widget->show();
    loop.exec();
  }
  INT_PTR result = record->dialogEnded ? record->dialogResult : -1;
  // The callback refers to the local loop. It is cleared before DestroyWindow because WM_NCDESTROY
  // would call it again.
  record->onDialogEnd = nullptr;
  if (IsWindow(hwnd))
    DestroyWindow(hwnd);
  return result;
}

namespace {

// Messages whose answer is the dialog procedure's own return value, not DWLP_MSGRESULT.
bool answersWithReturnValue(UINT message) {
  return message == WM_INITDIALOG || message == WM_GETTEXT || message == WM_GETTEXTLENGTH ||
         message == WM_CTLCOLOREDIT || message == WM_CTLCOLORLISTBOX;
}

} // namespace

void addDialogTemplate(HINSTANCE instance, int id, DialogTemplate dialog) {
  DialogTemplates &kept = templates();
  std::lock_guard<std::mutex> lock(kept.mutex);
  // Registering and finding must pass the handle through the same moduleOrOwn call, or their keys
  // would not match. A second template with the same key replaces the first.
  kept.byId[{platform::win::moduleOrOwn(instance), id}] = std::move(dialog);
}

const DialogTemplate *findDialogTemplate(HINSTANCE instance, int id) {
  DialogTemplates &kept = templates();
  std::lock_guard<std::mutex> lock(kept.mutex);
  auto it = kept.byId.find({platform::win::moduleOrOwn(instance), id});
  // std::map nodes stay put: the pointer holds until the template is replaced.
  return it == kept.byId.end() ? nullptr : &it->second;
}

QWidget *makeDialogWidget(WindowRecord &record, QWidget *parent) {
  auto *dialog = new DialogWidget(parent);
  // QDialog is a top-level window even with a parent; Qt::Widget makes a WS_CHILD dialog lie
  // inside its parent instead.
  if (record.style & WS_CHILD)
    dialog->setWindowFlags(Qt::Widget);
  else if (!(record.style & WS_CAPTION))
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  return dialog;
}

LRESULT dialogClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto record = findWindow(hwnd);
  if (!record)
    return 0;
  if (DLGPROC proc = record->dialogProc) {
    // The slot is cleared for each message so that an earlier answer cannot leak into this one. A
    // nested message to the same dialog clears it too, so a procedure should set DWLP_MSGRESULT
    // just before it returns.
    record->messageResult = 0;
    INT_PTR handled = proc(hwnd, message, wParam, lParam);
    if (handled) {
      // The procedure may have destroyed the window, so the record is looked up again; if it is
      // gone, the return value itself is the answer.
      auto now = findWindow(hwnd);
      return answersWithReturnValue(message) || !now ? handled : now->messageResult;
    }
  }
  switch (message) {
  // Closing destroys nothing here: it becomes the same IDCANCEL command as Escape, and the
  // procedure decides.
  case WM_CLOSE:
    sendToWindow(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDCANCEL)));
    return 0;
  case WM_INITDIALOG: return TRUE;
  case WM_SETTEXT:
  case WM_GETTEXT:
  case WM_GETTEXTLENGTH:
  case WM_GETICON:
  case WM_SETICON:
  case WM_SYSCOMMAND: return DefWindowProcA(hwnd, message, wParam, lParam);
  // This wakes runModalDialog when the window is destroyed without EndDialog.
  case WM_NCDESTROY:
    if (record->onDialogEnd)
      record->onDialogEnd();
    return 0;
  default: return 0;
  }
}

} // namespace platform::ui

using namespace platform::ui;

HWND CreateDialogIndirectParamA(HINSTANCE instance, const DialogTemplate *dialog, HWND parent,
                                DLGPROC dialogProc, LPARAM initParam) {
  if (!dialog) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return onGui<HWND>(nullptr, [&]() -> HWND {
    HWND hwnd = buildDialog(instance, *dialog, parent, dialogProc, initParam);
    if (hwnd && (dialog->style & WS_VISIBLE))
      widgetOf(hwnd)->show();
    return hwnd;
  });
}

// Unlike the modeless form, this ignores WS_VISIBLE in the template, since runModalDialog shows
// the dialog itself. The result stays -1 if the dialog cannot be built.
INT_PTR DialogBoxIndirectParamA(HINSTANCE instance, const DialogTemplate *dialog, HWND parent,
                                DLGPROC dialogProc, LPARAM initParam) {
  if (!dialog) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  INT_PTR result = -1;
  if (!runOnGuiCarryingError(
          [&] {
            HWND hwnd = buildDialog(instance, *dialog, parent, dialogProc, initParam);
            if (hwnd)
              result = runModalDialog(hwnd, parent);
          },
          true))
    return -1;
  return result;
}

HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC dialogProc,
                        LPARAM initParam) {
  const DialogTemplate *dialog = templateNamed(instance, templateName);
  return dialog ? CreateDialogIndirectParamA(instance, dialog, parent, dialogProc, initParam)
                : nullptr;
}

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC dialogProc,
                        LPARAM initParam) {
  const DialogTemplate *dialog = templateNamed(instance, templateName);
  return dialog ? DialogBoxIndirectParamA(instance, dialog, parent, dialogProc, initParam) : -1;
}

// The window is hidden, not destroyed: runModalDialog destroys a modal one after its loop, while a
// modeless one stays until its owner destroys it.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = findWindow(dialog);
    if (!record || record->kind != WidgetKind::Dialog) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // Flag and result are stored before the loop is told to quit, because runModalDialog reads
    // them once it returns.
    record->dialogEnded = true;
    record->dialogResult = result;
    if (record->widget)
      record->widget->hide();
    if (record->onDialogEnd)
      record->onDialogEnd();
    return TRUE;
  });
}

// The rectangle is converted in place with the dialog's current font; on failure it is left
// unchanged.
BOOL MapDialogRect(HWND dialog, LPRECT rect) {
  return onGui<BOOL>(FALSE, [&]() -> BOOL {
    auto record = findWindow(dialog);
    if (!record || !record->widget || record->kind != WidgetKind::Dialog) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    if (!rect) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *rect = toPixels(record->widget, *rect);
    return TRUE;
  });
}
