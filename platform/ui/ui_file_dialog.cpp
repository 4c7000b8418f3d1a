// platform/ui/ui_file_dialog.cpp - the file and folder choosers over Qt's file widget
//
// Beneath: a dialog window of this layer holds a QFileDialog made as a plain widget
// (Qt's own, non-native chooser); its accept and reject are taken over so that every
// check and question goes through this layer (MessageBoxA), never Qt's own boxes. The
// extra panel is a child dialog built from a template, laid out below the file widget.
// Failures: see ui_file_dialog.h.

#include "platform/ui/ui_file_dialog.h"

#include "platform/ui/ui_file_dialog_impl.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/ui_window_impl.h"

#include "platform/base/last_error.h"
#include "platform/win/path.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

namespace {

// Shows the open, save and folder choosers and writes the user's choice back into the caller's
// structure. The public calls run their work on the GUI thread with a FileChooser on the stack;
// makeChooser stores its address in the window's record, where the dialog procedures find it again
// through chooserOf. runModalDialog then holds the call until EndDialog, which acceptFiles, the
// folder chooser's accept handler or a cancel calls. Signals and handlers refer to that stack
// state, so detach has to cut them before the state goes out of scope. A caller's hook or callback
// is told of changes along the way and can send messages back to the chooser.
constexpr char kOpenTitle[] = "Open";
constexpr char kSaveTitle[] = "Save As";
constexpr char kFolderTitle[] = "Browse For Folder";
constexpr char kFileNotFound[] = "%s\nFile not found.\nCheck the file name and try again.";
constexpr char kPathNotFound[] = "%s\nPath does not exist.\nCheck the path and try again.";
constexpr char kReplaceFile[] = "%s already exists.\nDo you want to replace it?";
// WS_VISIBLE is left out, so the window can be filled before showChooser shows it.
constexpr DWORD kChooserStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;

// Kept per thread and written by runFileChooser after the GUI work is done, so
// CommDlgExtendedError has to be asked on the thread that opened the chooser.
thread_local DWORD tLastChooserError = 0;

QString qText(const std::string &text) { return QString::fromUtf8(text.c_str()); }
std::string stdText(const QString &text) { return text.toUtf8().toStdString(); }

// A Windows path the caller gave as its real path (unchanged when it does not resolve).
std::string resolved(const std::string &path) {
  auto real = platform::win::resolvePath(path);
  return real ? real.value() : path;
}

// `format` must contain "%s": without it find gives npos and replace throws. The value is inserted
// as text, so a percent sign in a path has no effect.
std::string formatted(const char *format, const std::string &value) {
  std::string out = format;
  out.replace(out.find("%s"), 2, value);
  return out;
}

// Qt's file widget with its ending taken over.
class ChooserFileWidget : public QFileDialog {
public:
  explicit ChooserFileWidget(QWidget *parent) : QFileDialog(parent) {
    // Qt::Widget makes the dialog an ordinary child that can sit in the layout instead of a window
    // of its own.
    setWindowFlags(Qt::Widget);
    // Needed for more than looks: the name box and the buttons are looked up as child widgets,
    // which a native chooser would not have.
    setOption(QFileDialog::DontUseNativeDialog);
    // acceptFiles asks about replacing a file itself; without this option Qt could ask too.
    setOption(QFileDialog::DontConfirmOverwrite);
    setSizeGripEnabled(false);
  }
  std::function<void()> onAccept;
  std::function<void()> onReject;

  // The base class is not called, so Qt neither checks the names nor closes the widget. With no
  // handler set, as after detach, nothing happens.
  void accept() override {
    if (onAccept)
      onAccept();
  }
  void reject() override {
    if (onReject)
      onReject();
  }
};

// "Text\0*.txt;*.log\0All\0*.*\0\0" as Qt's "Text (*.txt *.log)" filters.
std::vector<QString> filtersOf(LPCSTR filter) {
  std::vector<QString> filters;
  while (filter && *filter) {
    std::string name = filter;
    filter += name.size() + 1;
    // A name without patterns matches all files.
    std::string patterns = *filter ? filter : "*";
    filter += std::strlen(filter) + 1;
    QStringList qtPatterns;
    // "*.*" means all files on Windows, while as a plain wildcard it would miss names without a
    // dot, so it becomes "*".
    for (const QString &one : qText(patterns).split(';', Qt::SkipEmptyParts))
      qtPatterns << (one.trimmed() == "*.*" ? QString("*") : one.trimmed());
    filters.push_back(qText(name) + " (" + qtPatterns.join(' ') + ")");
  }
  return filters;
}

// One chooser while it shows: the file widget, the caller's structure and the panel.
struct FileChooser {
  // Set by makeChooser together with `files`; code that uses either must run after it.
  HWND hwnd = nullptr;
  // Stays null without a hook, and notifyPanel then answers 0.
  HWND panel = nullptr;
  ChooserFileWidget *files = nullptr;
  // The caller's own structure, null in the folder chooser; the file chooser reads and writes it
  // while it shows.
  LPOPENFILENAMEA ofn = nullptr;
  LPOFNHOOKPROC hook = nullptr;
  bool save = false;
  // In the caller's order, so the entry at position i is filter i + 1 in nFilterIndex.
  std::vector<QString> filters;
  // Stays 0 on a plain cancel, which is how CommDlgExtendedError tells that from a failure.
  DWORD error = 0;
  // The folder chooser's callback.
  LPBROWSEINFOA browse = nullptr;
  std::string chosenFolder;
  QLabel *status = nullptr;
};

} // namespace

QPushButton *chooserAcceptButton(QFileDialog *files) {
  // "buttonBox" is the object name Qt gives the row of buttons in its own file dialog; the result
  // is null when it is not found.
  auto *buttons = files->findChild<QDialogButtonBox *>("buttonBox");
  if (!buttons)
    return nullptr;
  for (auto role : {QDialogButtonBox::Open, QDialogButtonBox::Save})
    if (QPushButton *button = buttons->button(role))
      return button;
  return nullptr;
}

QFileDialog *chooserFileWidget(HWND chooser) {
  QWidget *widget = widgetOf(chooser);
  return widget ? widget->findChild<QFileDialog *>() : nullptr;
}

namespace {

FileChooser *chooserOf(HWND hwnd) {
  auto record = findWindow(hwnd);
  return record ? reinterpret_cast<FileChooser *>(record->dialogUser) : nullptr;
}

// Copies `text` into a caller's buffer of `size` characters; the length the text needs
// (with its zero) as the chooser messages answer.
LRESULT copyOut(const std::string &text, WPARAM size, LPARAM buffer) {
  // Cuts the text to fit but still answers the full length: "abc.txt" with size 4 writes "abc" and
  // a zero, and returns 8.
  auto *out = reinterpret_cast<char *>(buffer);
  if (out && size > 0) {
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<LRESULT>(text.size() + 1);
}

// What the chooser would take now. One file: the name box's text (Qt's own answer also
// keeps what the list had selected before a name was typed).
QStringList currentSelection(const FileChooser &chooser) {
  QFileDialog *files = chooser.files;
  auto *nameBox = files->findChild<QLineEdit *>("fileNameEdit");
  // With several files allowed the box can hold a list of quoted names, so Qt's own parsing is
  // used there.
  if (files->fileMode() == QFileDialog::ExistingFiles || !nameBox)
    return files->selectedFiles();
  QString typed = nameBox->text().trimmed();
  if (typed.isEmpty())
    return {};
  // An absolute name stays as typed, any other is taken from the shown folder: in /home/docs,
  // "../a.txt" gives /home/a.txt.
  return {QDir::cleanPath(files->directory().absoluteFilePath(typed))};
}

std::string currentSpec(const FileChooser &chooser) {
  QStringList chosen = currentSelection(chooser);
  return chosen.isEmpty() ? std::string() : stdText(QFileInfo(chosen.front()).fileName());
}

std::string currentFolder(const FileChooser &chooser) {
  return stdText(QDir::toNativeSeparators(chooser.files->directory().absolutePath()));
}

LRESULT notifyPanel(FileChooser &chooser, UINT code) {
  if (!chooser.panel || !IsWindow(chooser.panel))
    return 0;
  OFNOTIFYA notify{};
  // The hook gets the chooser's window as sender. The structure lives on the stack and is good
  // only for the length of this send.
  notify.hdr.hwndFrom = chooser.hwnd;
  notify.hdr.code = code;
  notify.lpOFN = chooser.ofn;
  notify.pszFile = chooser.ofn->lpstrFile;
  return sendToWindow(chooser.panel, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

// Adds the extension only to a name that has none: with "txt", "report" becomes "report.txt" and
// "report.doc" stays.
std::string withDefaultExtension(const FileChooser &chooser, std::string path) {
  LPCSTR defExt = chooser.ofn->lpstrDefExt;
  if (!defExt || !*defExt || !QFileInfo(qText(path)).suffix().isEmpty())
    return path;
  return path + "." + defExt;
}

// Writes the chosen files into the caller's structure; false when lpstrFile is too small.
bool writeResult(FileChooser &chooser, const std::vector<std::string> &paths) {
  LPOPENFILENAMEA ofn = chooser.ofn;
  std::string out;
  WORD nameOffset = 0, extensionOffset = 0;
  if (paths.size() == 1) {
    out = paths.front();
    size_t slash = out.find_last_of('/');
    nameOffset = static_cast<WORD>(slash == std::string::npos ? 0 : slash + 1);
    size_t dot = out.find_last_of('.');
    // A dot inside a folder name does not count. Without an extension the offset points at the
    // closing zero.
    extensionOffset =
        static_cast<WORD>(dot == std::string::npos || dot < nameOffset ? out.size() : dot + 1);
  } else {
    std::string folder = stdText(QFileInfo(qText(paths.front())).absolutePath());
    out = folder;
    out.push_back('\0');
    nameOffset = static_cast<WORD>(out.size());
    for (const std::string &path : paths) {
      out += stdText(QFileInfo(qText(path)).fileName());
      out.push_back('\0');
    }
  }
  out.push_back('\0'); // the final zero (a single path ends with one)
  if (out.size() > ofn->nMaxFile) {
    // As on Windows, the first two bytes of a buffer that is too small receive the size needed,
    // capped at 65535.
    if (ofn->nMaxFile >= 2) {
      WORD needed = static_cast<WORD>(std::min<size_t>(out.size(), 0xFFFF));
      std::memcpy(ofn->lpstrFile, &needed, sizeof needed);
    }
    return false;
  }
  std::memcpy(ofn->lpstrFile, out.data(), out.size());
  ofn->nFileOffset = nameOffset;
  ofn->nFileExtension = extensionOffset;
  // On return this flag would report a ticked read-only box, which this chooser does not have.
  ofn->Flags &= ~OFN_READONLY;
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle > 0)
    copyOut(stdText(QFileInfo(qText(paths.front())).fileName()), ofn->nMaxFileTitle,
            reinterpret_cast<LPARAM>(ofn->lpstrFileTitle));
  return true;
}

void warn(FileChooser &chooser, const char *format, const std::string &path) {
  std::string title = platform::ui::windowText(chooser.hwnd);
  MessageBoxA(chooser.hwnd, formatted(format, path).c_str(), title.c_str(), MB_OK | MB_ICONWARNING);
}

// Runs on each accept and leaves the chooser open unless it reaches EndDialog. The names are
// checked before anything is written, and the question about replacing comes before the write too.
void acceptFiles(FileChooser &chooser) {
  QStringList chosen = currentSelection(chooser);
  if (chosen.isEmpty())
    return;
  // A folder typed or picked is opened, as the chooser does.
  if (chosen.size() == 1 && QFileInfo(chosen.front()).isDir()) {
    // Opening the folder is all that happens: the chooser stays open and the caller's structure is
    // not filled.
    chooser.files->setDirectory(chosen.front());
    chooser.files->selectFile(QString());
    return;
  }
  // Read anew on each accept, so flags a hook has changed in the structure count.
  DWORD flags = chooser.ofn->Flags;
  std::vector<std::string> paths;
  for (const QString &one : chosen) {
    // The extension is added before the checks, so they look at the name that will be returned.
    std::string path = withDefaultExtension(chooser, stdText(QDir::toNativeSeparators(one)));
    QFileInfo info(qText(path));
    if ((flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) &&
        !QFileInfo(info.absolutePath()).isDir())
      return warn(chooser, kPathNotFound, path);
    if ((flags & OFN_FILEMUSTEXIST) && !info.exists())
      return warn(chooser, kFileNotFound, stdText(info.fileName()));
    paths.push_back(path);
  }
  if (chooser.save && (flags & OFN_OVERWRITEPROMPT) && QFileInfo(qText(paths.front())).exists()) {
    std::string title = platform::ui::windowText(chooser.hwnd);
    std::string question =
        formatted(kReplaceFile, stdText(QFileInfo(qText(paths.front())).fileName()));
    if (MessageBoxA(chooser.hwnd, question.c_str(), title.c_str(), MB_YESNO | MB_ICONWARNING) !=
        IDYES)
      return;
  }
  if (!writeResult(chooser, paths)) {
    // Ends like a cancel for the loop; the code set here is what makes it a failure for the
    // caller.
    chooser.error = FNERR_BUFFERTOOSMALL;
    EndDialog(chooser.hwnd, IDCANCEL);
    return;
  }
  // Asked after writeResult so that the hook finds the chosen name in lpstrFile. An answer other
  // than 0 keeps the chooser open.
  if (notifyPanel(chooser, CDN_FILEOK))
    return;
  EndDialog(chooser.hwnd, IDOK);
}

// The panel's procedure: the caller's hook, found through the chooser that owns the panel.
INT_PTR panelProc(HWND panel, UINT message, WPARAM wParam, LPARAM lParam) {
  // makeChooser has set the owner's state before the panel is made, so the hook already sees the
  // panel's WM_INITDIALOG, with the OPENFILENAMEA as lParam.
  FileChooser *chooser = chooserOf(GetParent(panel));
  if (!chooser || !chooser->hook)
    return FALSE;
  return static_cast<INT_PTR>(chooser->hook(panel, message, wParam, lParam));
}

// Both choosers end on Cancel, Escape and the close button alike.
bool endsOnCancel(HWND hwnd, UINT message, WPARAM wParam) {
  if (message != WM_COMMAND || LOWORD(wParam) != IDCANCEL)
    return false;
  EndDialog(hwnd, IDCANCEL);
  return true;
}

// Answers the CDM_ queries a hook sends to the chooser, with wParam as the buffer size and lParam
// as the buffer. The length goes through DWLP_MSGRESULT, because the return value only says
// whether the message was handled.
INT_PTR fileChooserProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  FileChooser *chooser = chooserOf(hwnd);
  if (!chooser)
    return FALSE;
  if (endsOnCancel(hwnd, message, wParam))
    return TRUE;
  std::string text;
  switch (message) {
  case CDM_GETSPEC: text = currentSpec(*chooser); break;
  case CDM_GETFOLDERPATH: text = currentFolder(*chooser); break;
  case CDM_GETFILEPATH: {
    QStringList chosen = currentSelection(*chooser);
    if (!chosen.isEmpty())
      text = stdText(QDir::toNativeSeparators(chosen.front()));
    break;
  }
  default: return FALSE;
  }
  SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, copyOut(text, wParam, lParam));
  return TRUE;
}

// Carries out the BFFM_ messages that the caller's callback sends to the window it was given.
INT_PTR folderChooserProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  FileChooser *chooser = chooserOf(hwnd);
  if (!chooser)
    return FALSE;
  if (endsOnCancel(hwnd, message, wParam))
    return TRUE;
  switch (message) {
  case BFFM_SETSELECTIONA:
    if (lParam)
      chooser->files->setDirectory(qText(resolved(reinterpret_cast<LPCSTR>(lParam))));
    return TRUE;
  case BFFM_ENABLEOK:
    if (QPushButton *accept = chooserAcceptButton(chooser->files))
      accept->setEnabled(lParam != 0);
    return TRUE;
  case BFFM_SETSTATUSTEXTA:
    // The label exists only once SHBrowseForFolderA has made it; a null lParam clears it.
    if (chooser->status)
      chooser->status->setText(lParam ? qText(reinterpret_cast<LPCSTR>(lParam)) : QString());
    return TRUE;
  default: return FALSE;
  }
}

// Shows the chooser as runModalDialog will, so that the first notice sees it in place.
void showChooser(HWND hwnd, HWND owner) {
  QWidget *widget = widgetOf(hwnd);
  // Set before show, since Qt does not apply a new modality to a window that is already visible.
  widget->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
  widget->show();
}

// The chooser's window is deleted later than the call returns: nothing it still does may
// reach the chooser's state, which lives on the call's stack.
void detach(const QPointer<ChooserFileWidget> &files) {
  // The QPointer turns null when Qt has deleted the widget, and then there is nothing left to cut.
  if (!files)
    return;
  files->disconnect();
  files->onAccept = nullptr;
  files->onReject = nullptr;
}

// Makes the chooser window with its file widget; nullptr when it cannot be made.
HWND makeChooser(FileChooser &chooser, DLGPROC proc, const char *title, HWND owner,
                 HINSTANCE instance) {
  HWND hwnd = CreateWindowExA(0, WC_DIALOG, title, kChooserStyle, CW_USEDEFAULT, 0, 0, 0, owner,
                              nullptr, instance, nullptr);
  if (!hwnd)
    return nullptr;
  auto record = findWindow(hwnd);
  // Installed only after CreateWindowExA has returned, so the messages of creation do not reach
  // `proc`.
  record->dialogProc = proc;
  record->dialogUser = reinterpret_cast<LONG_PTR>(&chooser);
  chooser.hwnd = hwnd;
  auto *layout = new QVBoxLayout(record->widget);
  // The window's widget is the parent and deletes the file widget with itself.
  chooser.files = new ChooserFileWidget(record->widget);
  // Captures the handle by value and not the chooser, whose address is not needed to cancel.
  chooser.files->onReject = [hwnd] { EndDialog(hwnd, IDCANCEL); };
  layout->addWidget(chooser.files);
  return hwnd;
}

// The panel template the caller names, an empty one for a hook alone; nullptr when
// OFN_ENABLETEMPLATE names none that is kept.
const DialogTemplate *panelTemplateOf(const OPENFILENAMEA &ofn, const DialogTemplate &empty) {
  if (!(ofn.Flags & OFN_ENABLETEMPLATE))
    return &empty;
  if (!IS_INTRESOURCE(ofn.lpTemplateName))
    return nullptr;
  return findDialogTemplate(ofn.hInstance,
                            static_cast<int>(reinterpret_cast<ULONG_PTR>(ofn.lpTemplateName)));
}

// Filters, first folder and proposed name from the caller's structure.
void setUpFiles(FileChooser &chooser) {
  LPOPENFILENAMEA ofn = chooser.ofn;
  ChooserFileWidget *files = chooser.files;
  files->setAcceptMode(chooser.save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  bool several = (ofn->Flags & OFN_ALLOWMULTISELECT) && !chooser.save;
  // AnyFile lets a name through that does not exist yet; whether that is acceptable is decided by
  // the flags in acceptFiles.
  files->setFileMode(several ? QFileDialog::ExistingFiles : QFileDialog::AnyFile);
  chooser.filters = filtersOf(ofn->lpstrFilter);
  if (!chooser.filters.empty()) {
    files->setNameFilters(QStringList(chooser.filters.begin(), chooser.filters.end()));
    // nFilterIndex counts from 1 and 0 stands for the first. An index past the end selects
    // nothing.
    DWORD index = ofn->nFilterIndex ? ofn->nFilterIndex : 1;
    if (index <= chooser.filters.size())
      files->selectNameFilter(chooser.filters[index - 1]);
  }
  std::string proposedText = ofn->lpstrFile;
  // A folder in the proposed name goes before lpstrInitialDir: "/home/u/a.txt" opens /home/u and
  // proposes a.txt.
  bool proposesFolder = proposedText.find_first_of("/\\") != std::string::npos;
  QFileInfo proposed(qText(proposesFolder ? resolved(proposedText) : proposedText));
  if (proposesFolder)
    files->setDirectory(proposed.absolutePath());
  else if (ofn->lpstrInitialDir && *ofn->lpstrInitialDir)
    files->setDirectory(qText(resolved(ofn->lpstrInitialDir)));
  if (!proposedText.empty())
    files->selectFile(proposed.fileName());
}

// The hook's child dialog below the file list; false when it cannot be made.
bool addPanel(FileChooser &chooser, const DialogTemplate &panelTemplate) {
  // Works on a copy, because the template may be one that is kept for later calls. The popup,
  // caption and frame bits have to go for the panel to sit inside the chooser as a child.
  DialogTemplate child = panelTemplate;
  child.style = (child.style & ~(WS_POPUP | WS_CAPTION | DS_MODALFRAME)) | WS_CHILD;
  chooser.panel = CreateDialogIndirectParamA(chooser.ofn->hInstance, &child, chooser.hwnd,
                                             panelProc, reinterpret_cast<LPARAM>(chooser.ofn));
  if (!chooser.panel)
    return false;
  QWidget *panel = widgetOf(chooser.panel);
  // With the panel fixed, resizing the chooser gives the extra height to the file list.
  panel->setFixedSize(panel->size());
  static_cast<QVBoxLayout *>(widgetOf(chooser.hwnd)->layout())->addWidget(panel);
  panel->show();
  return true;
}

// Called after setUpFiles, so the signals raised while the first folder and filter are set send no
// notices.
void connectNotices(FileChooser &chooser) {
  FileChooser *state = &chooser;
  ChooserFileWidget *files = chooser.files;
  QObject::connect(files, &QFileDialog::currentChanged,
                   [state] { notifyPanel(*state, CDN_SELCHANGE); });
  QObject::connect(files, &QFileDialog::directoryEntered,
                   [state] { notifyPanel(*state, CDN_FOLDERCHANGE); });
  QObject::connect(files, &QFileDialog::filterSelected, [state](const QString &filter) {
    // Updates the index before the notice goes out, so a hook reading nFilterIndex sees the new
    // filter.
    for (size_t i = 0; i < state->filters.size(); ++i)
      if (state->filters[i] == filter)
        state->ofn->nFilterIndex = static_cast<DWORD>(i + 1);
    notifyPanel(*state, CDN_TYPECHANGE);
  });
}

// On the GUI thread: makes and runs the chooser; IDOK when files were chosen.
INT_PTR showFileChooser(FileChooser &chooser, DWORD &error) {
  LPOPENFILENAMEA ofn = chooser.ofn;
  DialogTemplate emptyPanel;
  emptyPanel.style = WS_CHILD;
  const DialogTemplate *panelTemplate = panelTemplateOf(*ofn, emptyPanel);
  if (!panelTemplate) {
    error = CDERR_FINDRESFAILURE;
    return -1;
  }
  const char *title = ofn->lpstrTitle ? ofn->lpstrTitle : chooser.save ? kSaveTitle : kOpenTitle;
  HWND hwnd = makeChooser(chooser, fileChooserProc, title, ofn->hwndOwner, ofn->hInstance);
  if (!hwnd)
    return -1;
  QPointer<ChooserFileWidget> files = chooser.files;
  setUpFiles(chooser);
  // A template alone makes no panel: without a hook it is looked up but not used.
  if (chooser.hook && !addPanel(chooser, *panelTemplate)) {
    detach(files);
    DestroyWindow(hwnd);
    return -1;
  }
  files->onAccept = [state = &chooser] { acceptFiles(*state); };
  connectNotices(chooser);
  // Takes the size the layout wants, but at least 560 by 360.
  widgetOf(hwnd)->resize(widgetOf(hwnd)->sizeHint().expandedTo(QSize(560, 360)));
  showChooser(hwnd, ofn->hwndOwner);
  notifyPanel(chooser, CDN_INITDONE);
  INT_PTR answer = runModalDialog(hwnd, ofn->hwndOwner);
  detach(files);
  error = chooser.error;
  return answer;
}

BOOL runFileChooser(LPOPENFILENAMEA ofn, bool save) {
  if (!ofn || ofn->lStructSize == 0) {
    tLastChooserError = CDERR_STRUCTSIZE;
    return FALSE;
  }
  if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
    tLastChooserError = CDERR_INITIALIZATION;
    return FALSE;
  }
  // These two values stand unless the work on the GUI thread changes them, so the call reports a
  // failure when no window came about.
  DWORD error = CDERR_DIALOGFAILURE;
  INT_PTR answer = -1;
  runOnGuiCarryingError(
      [&] {
        FileChooser chooser;
        chooser.ofn = ofn;
        // A hook pointer without OFN_ENABLEHOOK is ignored.
        chooser.hook = (ofn->Flags & OFN_ENABLEHOOK) ? ofn->lpfnHook : nullptr;
        chooser.save = save;
        answer = showFileChooser(chooser, error);
      },
      true);
  tLastChooserError = answer == IDOK ? 0 : error;
  return answer == IDOK ? TRUE : FALSE;
}

void notifyBrowse(FileChooser &chooser, UINT message, LPARAM lParam) {
  if (chooser.browse->lpfn)
    chooser.browse->lpfn(chooser.hwnd, message, lParam, chooser.browse->lParam);
}

} // namespace

} // namespace platform::ui

using namespace platform::ui;

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn) { return runFileChooser(ofn, false); }
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn) { return runFileChooser(ofn, true); }
DWORD CommDlgExtendedError() { return tLastChooserError; }

LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA info) {
  if (!info)
    return nullptr;
  INT_PTR answer = -1;
  // Carries the result out of the lambda, since the chooser that holds it ends there.
  std::string folder;
  runOnGuiCarryingError(
      [&] {
        FileChooser chooser;
        chooser.browse = info;
        HWND hwnd = makeChooser(chooser, folderChooserProc, kFolderTitle, info->hwndOwner, nullptr);
        if (!hwnd)
          return;
        ChooserFileWidget *files = chooser.files;
        files->setFileMode(QFileDialog::Directory);
        files->setOption(QFileDialog::ShowDirsOnly);
        auto *layout = static_cast<QVBoxLayout *>(widgetOf(hwnd)->layout());
        if (info->lpszTitle)
          layout->insertWidget(0, new QLabel(qText(info->lpszTitle)));
        // Made whether or not the caller uses it, and empty until a BFFM_SETSTATUSTEXTA arrives.
        // The layout's window takes ownership of the label.
        chooser.status = new QLabel;
        layout->addWidget(chooser.status);
        char root[MAX_PATH];
        if (info->pidlRoot && SHGetPathFromIDListA(info->pidlRoot, root))
          files->setDirectory(qText(resolved(root)));
        files->onAccept = [&chooser, files] {
          QStringList chosen = files->selectedFiles();
          // With nothing selected the folder being shown is the answer.
          QString path = chosen.isEmpty() ? files->directory().absolutePath() : chosen.front();
          if (!QFileInfo(path).isDir())
            return;
          chooser.chosenFolder = stdText(QDir::cleanPath(path));
          EndDialog(chooser.hwnd, IDOK);
        };
        QObject::connect(files, &QFileDialog::directoryEntered, [&chooser](const QString &path) {
          // The list is freed as soon as the callback returns, so a callback that wants to keep it
          // has to copy it.
          LPITEMIDLIST seen = ILCreateFromPathA(stdText(path).c_str());
          notifyBrowse(chooser, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(seen));
          ILFree(seen);
        });
        widgetOf(hwnd)->resize(QSize(480, 360));
        showChooser(hwnd, info->hwndOwner);
        // Sent once the window, label and handlers are in place, so the callback can already set a
        // folder or disable the button from here.
        notifyBrowse(chooser, BFFM_INITIALIZED, 0);
        QPointer<ChooserFileWidget> guard = files;
        answer = runModalDialog(hwnd, info->hwndOwner);
        detach(guard);
        folder = chooser.chosenFolder;
      },
      true);
  if (answer != IDOK)
    return nullptr;
  if (info->pszDisplayName) {
    std::string name = stdText(QFileInfo(qText(folder)).fileName());
    // The root folder has no last name, so its path is given instead. The caller's buffer has to
    // hold MAX_PATH characters.
    copyOut(name.empty() ? folder : name, MAX_PATH, reinterpret_cast<LPARAM>(info->pszDisplayName));
  }
  // The caller owns the returned list and has to free it.
  return ILCreateFromPathA(folder.c_str());
}
