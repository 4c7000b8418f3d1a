// platform/ui/ui_test_file_chooser.cpp - the test driver's calls for the choosers
//
// Beneath: QTest on the name box ("fileNameEdit"), the list ("listView") and the button
// box ("buttonBox") of Qt's file widget.
// Failures: see ui_test_file_chooser.h.

#include "platform/ui/ui_test_file_chooser.h"

#include "platform/ui/ui_file_dialog_impl.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace platform::ui {

namespace {

bool pressAccept(QFileDialog *files) {
  QPushButton *accept = chooserAcceptButton(files);
  if (!accept || !accept->isEnabled())
    return false;
  // Posted: the chooser may raise a message box, which the driver's watcher can only
  // answer once the call that caused it has returned.
  QPointer<QPushButton> button = accept;
  QTimer::singleShot(0, accept, [button] {
    if (button)
      QTest::mouseClick(button, Qt::LeftButton);
  });
  return true;
}

QModelIndex listedEntry(QListView *list, const QString &name) {
  QAbstractItemModel *model = list->model();
  QModelIndex root = list->rootIndex();
  for (int row = 0; row < model->rowCount(root); ++row) {
    QModelIndex index = model->index(row, 0, root);
    if (model->data(index).toString() == name)
      return index;
  }
  return {};
}

// The chooser's window made the active one, so that the focus moves as a user's clicks
// and keys move it (without a display no window becomes active by itself).
void activate(QFileDialog *files) { QApplication::setActiveWindow(files->window()); }

} // namespace

bool typeChooserFileName(HWND chooser, std::string_view name) {
  QFileDialog *files = chooserFileWidget(chooser);
  auto *edit = files ? files->findChild<QLineEdit *>("fileNameEdit") : nullptr;
  if (!edit)
    return false;
  activate(files);
  edit->setFocus();
  edit->selectAll();
  // Characters with a key are typed; the others are committed as an input method
  // commits them (Qt's key table knows printable ASCII alone).
  const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  for (qsizetype at = 0; at < text.size();) {
    qsizetype end = at;
    auto hasKey = [&](qsizetype i) { return text[i].unicode() >= 0x20 && text[i].unicode() < 0x7F; };
    const bool keyed = hasKey(at);
    while (end < text.size() && hasKey(end) == keyed)
      ++end;
    if (keyed) {
      QTest::keyClicks(edit, text.mid(at, end - at));
    } else {
      QInputMethodEvent commit;
      commit.setCommitString(text.mid(at, end - at));
      QCoreApplication::sendEvent(edit, &commit);
    }
    at = end;
  }
  return pressAccept(files);
}

bool pickChooserFiles(HWND chooser, const std::vector<std::string> &names, int timeoutMs) {
  QFileDialog *files = chooserFileWidget(chooser);
  auto *list = files ? files->findChild<QListView *>("listView") : nullptr;
  if (!list || names.empty())
    return false;
  activate(files);
  bool first = true;
  QStringList picked;
  for (const std::string &name : names) {
    QString wanted = QString::fromStdString(name);
    QElapsedTimer waited;
    waited.start();
    QModelIndex index = listedEntry(list, wanted);
    while (!index.isValid() && waited.elapsed() < timeoutMs) {
      QTest::qWait(10);
      index = listedEntry(list, wanted);
    }
    if (!index.isValid())
      return false;
    list->scrollTo(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton,
                      first ? Qt::NoModifier : Qt::ControlModifier,
                      list->visualRect(index).center());
    first = false;
    if (!list->selectionModel()->isSelected(index))
      return false;
    picked << (names.size() > 1 ? '"' + wanted + '"' : wanted);
  }
  // The name box shows the pick, as the chooser shows it when its list has the focus
  // (which, without a display, the click cannot give it).
  if (auto *edit = files->findChild<QLineEdit *>("fileNameEdit"))
    edit->setText(picked.join(' '));
  return pressAccept(files);
}

bool cancelChooser(HWND chooser) {
  QFileDialog *files = chooserFileWidget(chooser);
  auto *buttons = files ? files->findChild<QDialogButtonBox *>("buttonBox") : nullptr;
  QPushButton *cancel = buttons ? buttons->button(QDialogButtonBox::Cancel) : nullptr;
  if (!cancel)
    return false;
  QPointer<QPushButton> button = cancel;
  QTimer::singleShot(0, cancel, [button] {
    if (button)
      QTest::mouseClick(button, Qt::LeftButton);
  });
  return true;
}

std::string chooserFolder(HWND chooser) {
  QFileDialog *files = chooserFileWidget(chooser);
  return files ? files->directory().absolutePath().toStdString() : std::string();
}

} // namespace platform::ui
