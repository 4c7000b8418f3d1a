// platform/ui/ui_message_box.cpp - MessageBoxA's boxes as QMessageBox
//
// Beneath: QMessageBox, one per box, run modally on the GUI thread.
// Failures: see ui_message_box.h.

#include "platform/ui/ui_message_box.h"

#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_window_impl.h"

#include <QAbstractButton>
#include <QMessageBox>

#include <utility>
#include <vector>

namespace platform::ui {

namespace {

// The buttons of a button set, in Windows' order, with their answers.
std::vector<std::pair<QMessageBox::StandardButton, int>> buttonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
  case MB_OK: return {{QMessageBox::Ok, IDOK}};
  case MB_OKCANCEL: return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
  case MB_ABORTRETRYIGNORE:
    return {{QMessageBox::Abort, IDABORT},
            {QMessageBox::Retry, IDRETRY},
            {QMessageBox::Ignore, IDIGNORE}};
  case MB_YESNOCANCEL:
    return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
  case MB_YESNO: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
  case MB_RETRYCANCEL: return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
  case MB_CANCELTRYCONTINUE:
    return {{QMessageBox::Cancel, IDCANCEL},
            {QMessageBox::Retry, IDTRYAGAIN},
            {QMessageBox::Ignore, IDCONTINUE}};
  default: return {};
  }
}

QMessageBox::Icon iconOf(UINT type) {
  switch (type & MB_ICONMASK) {
  case MB_ICONHAND: return QMessageBox::Critical;
  case MB_ICONQUESTION: return QMessageBox::Question;
  case MB_ICONEXCLAMATION: return QMessageBox::Warning;
  case MB_ICONASTERISK: return QMessageBox::Information;
  default: return QMessageBox::NoIcon;
  }
}

int showBox(HWND owner, const QString &text, const QString &caption, UINT type) {
  auto buttons = buttonsOf(type);
  if (buttons.empty())
    return 0;
  QMessageBox box(iconOf(type), caption, QString(), QMessageBox::NoButton, widgetOf(owner));
  // A box shows its text as the system does: never as markup, whatever the text holds.
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  for (auto &[button, answer] : buttons)
    box.addButton(button);
  size_t defaultIndex = std::min<size_t>((type & MB_DEFMASK) >> 8, buttons.size() - 1);
  box.setDefaultButton(buttons[defaultIndex].first);
  bool hasCancel = false;
  for (auto &[button, answer] : buttons)
    if (answer == IDCANCEL) {
      box.setEscapeButton(button);
      hasCancel = true;
    }
  if (!hasCancel && (type & MB_TYPEMASK) == MB_OK)
    box.setEscapeButton(QMessageBox::Ok);
  if (type & (MB_TOPMOST | MB_SYSTEMMODAL))
    box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box.setWindowModality(Qt::ApplicationModal);
  box.setProperty("plimMessageBox", true);
  box.exec();
  auto *clicked = box.clickedButton();
  for (auto &[button, answer] : buttons)
    if (clicked && box.standardButton(clicked) == button)
      return answer;
  // Closed without a button, which only a box with Cancel or a lone OK allows.
  return hasCancel ? IDCANCEL : IDOK;
}

} // namespace

int QtUserInterface::messageBox(HWND owner, std::string_view text, std::string_view caption,
                                UINT type) {
  int answer = platform::win::defaultMessageBoxAnswer(type);
  QString qtext = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QString qcaption = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
  runOnGui([&] { answer = showBox(owner, qtext, qcaption, type); }, true);
  return answer;
}

void installQtUserInterface() {
  static QtUserInterface userInterface; // stateless
  platform::win::setUserInterface(&userInterface);
}

} // namespace platform::ui
