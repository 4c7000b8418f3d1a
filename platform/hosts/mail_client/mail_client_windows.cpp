// platform/hosts/mail_client/mail_client_windows.cpp - the main, compose, read and file windows
//
// Beneath: the window layer (platform/ui): modeless dialogs for the main, compose and
// read windows, modal ones for the file dialogs, all from the forms of resources/dialogs;
// std::filesystem lists a folder's files.
// Failures: see mail_client_windows.h.

#include "platform/hosts/mail_client/mail_client_windows.h"

#include "resources/dialogs/dialog_forms.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_status_bar.h"
#include "platform/ui/ui_dialog_form.h"
#include "platform/ui/ui_window.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace platform::hosts::mail_client {

namespace {

using platform::ui::DialogItemTemplate;
using platform::ui::DialogTemplate;

// The windows' forms (resources/dialogs); titles and the file dialog's action are the caller's.
constexpr char kMainForm[] = "MailClientMain.ui";
constexpr char kComposeForm[] = "MailClientCompose.ui";
constexpr char kReadForm[] = "MailClientRead.ui";
constexpr char kFileForm[] = "MailClientFile.ui";

// File and Tools; Tools' one command is the place extensions add theirs after.
HMENU makeMainMenu() {
  // AppendMenuA with MF_POPUP hands each popup to the bar, and SetMenu in open() ties the bar to
  // the main window, so destroying that window frees all three menus.
  HMENU bar = CreateMenu();
  HMENU file = CreatePopupMenu();
  HMENU tools = CreatePopupMenu();
  AppendMenuA(file, MF_STRING, kMailNewMessage, "&New Message");
  AppendMenuA(file, MF_STRING, kMailOpen, "&Open");
  AppendMenuA(file, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(file, MF_STRING, kMailClose, "&Close");
  AppendMenuA(tools, MF_STRING, kMailCheckMail, "Check for New &Mail");
  AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
  AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(tools), "&Tools");
  return bar;
}

// The menu of `bar` (or one of its popups) that holds `command`, and its position.
bool findMenuCommand(HMENU menu, ULONG command, HMENU *holder, ULONG *position, int depth = 0) {
  // Depth-first search. The position counts from 0 inside the popup that holds the command, not
  // from the bar: kMailCheckMail gives the Tools popup and position 0, although Tools itself is at
  // 1 on the bar. Separators count as positions. The depth limit stops the descent after eight
  // levels of menus. When nothing matches, `holder` and `position` are left untouched.
  int count = GetMenuItemCount(menu);
  for (int i = 0; i < count && depth < 8; ++i) {
    if (HMENU sub = GetSubMenu(menu, i)) {
      if (findMenuCommand(sub, command, holder, position, depth + 1))
        return true;
    } else if (GetMenuItemID(menu, i) == command) {
      *holder = menu;
      *position = static_cast<ULONG>(i);
      return true;
    }
  }
  return false;
}

// false when the form is missing or does not read (the window is then not made).
bool formTemplate(const char *formName, DialogTemplate *t) {
  return platform::ui::readDialogForm(resources::dialogs::dialogForm(formName), *t);
}

std::string itemText(HWND dialog, int id) {
  return platform::ui::windowText(GetDlgItem(dialog, id));
}

void fillList(HWND dialog, int id, const std::vector<std::string> &lines) {
  // The list is emptied first, so a refill replaces the old lines, and an empty `lines` leaves an
  // empty list.
  SendDlgItemMessageA(dialog, id, LB_RESETCONTENT, 0, 0);
  for (const std::string &line : lines)
    SendDlgItemMessageA(dialog, id, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
}

// LB_GETCURSEL answers LB_ERR (-1) when nothing is selected, so callers test for a negative index.
// Rows count from 0.
int selectedIndex(HWND dialog, int id) {
  return static_cast<int>(SendDlgItemMessageA(dialog, id, LB_GETCURSEL, 0, 0));
}

std::string hresultText(HRESULT hr) {
  // "0x", eight digits and the end mark take 11 of the 16 bytes; E_FAIL reads 0x80004005.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

// The state a file dialog's procedure works on.
struct FileDialogState {
  // Follows the folder field at each change, even while a path is half typed; chooseFile takes it
  // over only when the dialog ends with IDOK.
  std::string folder;
  std::string proposed;
  // Set only by IDOK, as the name joined to `folder` when the name is relative.
  std::string chosen;
};

// Runs at each change of the folder field, so a folder that does not exist is an ordinary case:
// with the error_code form the iterator is then already at its end, and the list simply becomes
// empty. Subfolders are left out.
void listFolder(HWND dialog, const std::string &folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(folder, error))
    if (entry.is_regular_file(error))
      names.push_back(entry.path().filename().string());
  // The directory gives its entries in no fixed order. The sort compares character codes, so
  // "B.txt" comes before "a.txt".
  std::sort(names.begin(), names.end());
  fillList(dialog, kFileList, names);
}

INT_PTR fileDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *state = reinterpret_cast<FileDialogState *>(GetWindowLongPtrA(dialog, DWLP_USER));
  switch (message) {
  case WM_INITDIALOG:
    state = reinterpret_cast<FileDialogState *>(lParam);
    // Must come before the texts are set: setting the folder sends EN_CHANGE back into this
    // procedure during the call, and that branch finds its state through DWLP_USER.
    SetWindowLongPtrA(dialog, DWLP_USER, lParam);
    SetDlgItemTextA(dialog, kFileFolder, state->folder.c_str()); // lists it (EN_CHANGE)
    SetDlgItemTextA(dialog, kFileName, state->proposed.c_str());
    return TRUE;
  case WM_COMMAND:
    // Controls can send notifications before WM_INITDIALOG has stored the state.
    if (!state)
      return FALSE;
    if (LOWORD(wParam) == kFileFolder && HIWORD(wParam) == EN_CHANGE) {
      state->folder = itemText(dialog, kFileFolder);
      listFolder(dialog, state->folder);
      return TRUE;
    }
    // Choosing a row only copies its name to the name field; IDOK reads that field alone, so a
    // name typed by hand works the same way.
    if (LOWORD(wParam) == kFileList && HIWORD(wParam) == LBN_SELCHANGE) {
      int index = selectedIndex(dialog, kFileList);
      char name[MAX_PATH] = {};
      if (index >= 0 &&
          SendDlgItemMessageA(dialog, kFileList, LB_GETTEXT, static_cast<WPARAM>(index),
                              reinterpret_cast<LPARAM>(name)) != LB_ERR)
        SetDlgItemTextA(dialog, kFileName, name);
      return TRUE;
    }
    if (LOWORD(wParam) == IDOK) {
      std::string name = itemText(dialog, kFileName);
      if (name.empty())
        return TRUE; // nothing chosen yet: the dialog stays
      std::filesystem::path path(name);
      // With the folder C:\in, "a.txt" becomes C:\in\a.txt, while a full path typed into the name
      // field is used as it stands and the folder is ignored.
      if (path.is_relative())
        path = std::filesystem::path(state->folder) / path;
      state->chosen = path.string();
      EndDialog(dialog, IDOK);
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      EndDialog(dialog, IDCANCEL);
      return TRUE;
    }
    return FALSE;
  default: return FALSE;
  }
}

} // namespace

// The dialog procedures of the three modeless windows. Each create call passes the
// MailClientWindows object as lParam, WM_INITDIALOG stores it in DWLP_USER, and of() reads it back
// for later messages. Messages that arrive before WM_INITDIALOG find null, hence the tests of
// `self`. As a nested type it may use the private members of MailClientWindows. The object must
// outlive its windows, which its destructor sees to.
struct MailClientWindows::Procedures {
  static MailClientWindows *of(HWND window) {
    return reinterpret_cast<MailClientWindows *>(GetWindowLongPtrA(window, DWLP_USER));
  }

  static INT_PTR mainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MailClientWindows *self = of(window);
    switch (message) {
    case WM_INITDIALOG: SetWindowLongPtrA(window, DWLP_USER, lParam); return TRUE;
    case WM_COMMAND:
      if (!self)
        return FALSE;
      switch (LOWORD(wParam)) {
      case kMailNewMessage: self->newMessage(); return TRUE;
      case kMailOpen: self->openSelected(); return TRUE;
      case kMailOptions: self->options(); return TRUE;
      case kMailRefresh:
      case kMailCheckMail: self->refresh(); return TRUE;
      case kMailClose:
      case IDCANCEL: // the close button: the main window goes, the session stays
        // The members are updated before DestroyWindow because destroying the window sends further
        // messages through this procedure; with main_ null, menuSelected and showStatus leave the
        // dying window alone.
        self->closed_ = true;
        self->main_ = nullptr;
        DestroyWindow(window);
        return TRUE;
      default:
        // A menu command of an extension (a control's id never reaches them).
        if (lParam == 0 && SUCCEEDED(self->current()))
          return self->host_.runViewerCommand(LOWORD(wParam)) ? TRUE : FALSE;
        return FALSE;
      }
    case WM_INITMENUPOPUP:
      // HIWORD(lParam) is nonzero for the window's own system menu, which extensions have no
      // commands in.
      if (self && HIWORD(lParam) == 0 && SUCCEEDED(self->current()))
        self->host_.initViewerMenu();
      return TRUE;
    case WM_MENUSELECT:
      if (self)
        self->menuSelected(HIWORD(wParam) == 0xFFFF && lParam == 0 ? 0 : LOWORD(wParam),
                           HIWORD(wParam) == 0xFFFF && lParam == 0);
      return TRUE;
    case WM_HELP: {
      auto *info = reinterpret_cast<const HELPINFO *>(lParam);
      // Help asked for a control has another context type and is not passed to the extensions.
      if (self && info && info->iContextType == HELPINFO_MENUITEM && SUCCEEDED(self->current()))
        self->host_.viewerCommandHelp(static_cast<UINT>(info->iCtrlId));
      return TRUE;
    }
    default: return FALSE;
    }
  }

  static INT_PTR composeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MailClientWindows *self = of(window);
    switch (message) {
    case WM_INITDIALOG: SetWindowLongPtrA(window, DWLP_USER, lParam); return TRUE;
    case WM_COMMAND:
      if (!self)
        return FALSE;
      switch (LOWORD(wParam)) {
      case kComposeInsertFile: self->insertFile(); return TRUE;
      case kComposeSend: self->send(); return TRUE;
      // Only the window goes here; no call is made to the host.
      case IDCANCEL:
        self->compose_ = nullptr;
        DestroyWindow(window);
        return TRUE;
      default: return FALSE;
      }
    default: return FALSE;
    }
  }

  static INT_PTR readProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MailClientWindows *self = of(window);
    switch (message) {
    case WM_INITDIALOG: SetWindowLongPtrA(window, DWLP_USER, lParam); return TRUE;
    case WM_COMMAND:
      if (!self)
        return FALSE;
      switch (LOWORD(wParam)) {
      case kReadSaveAttachment: self->saveSelectedAttachment(); return TRUE;
      case IDCANCEL:
        // read_ is cleared first, so nothing uses the handle while the window goes. The host's
        // message is closed only if this profile can be made current, as closeMessage acts on the
        // current session; the window is destroyed either way.
        self->read_ = nullptr;
        if (SUCCEEDED(self->current()))
          self->host_.closeMessage();
        DestroyWindow(window);
        return TRUE;
      default: return FALSE;
      }
    default: return FALSE;
    }
  }
};

MailClientWindows::MailClientWindows(MailClientHost &host, std::string profile, std::string folder)
    : host_(host), profile_(std::move(profile)), folder_(std::move(folder)) {}

MailClientWindows::~MailClientWindows() {
  // The main window goes last. DestroyWindow does not send IDCANCEL, so the procedures' close
  // branches do not run: the host's open message is not closed from here and closed_ is not set.
  for (HWND *window : {&read_, &compose_, &main_}) {
    if (*window)
      DestroyWindow(*window);
    *window = nullptr;
  }
}

// The host has one current session, and its calls act on that one. Every action of these windows
// therefore selects its own profile first; without that, an action could reach the session another
// caller selected last.
HRESULT MailClientWindows::current() { return host_.use(profile_); }

void MailClientWindows::showStatus(HWND window, const std::string &text) {
  if (window)
    SetDlgItemTextA(window, kMailStatus, text.c_str());
}

// The order matters: the window and its menus are handed to the host before logon, because the
// contexts opened by the logon take them at that moment. The window is shown only after the logon
// has succeeded.
HRESULT MailClientWindows::open() {
  DialogTemplate t;
  if (!formTemplate(kMainForm, &t))
    return E_FAIL;
  t.title = profile_ + " - Inbox - Plim Mail";
  main_ = CreateDialogIndirectParamA(nullptr, &t, nullptr, &Procedures::mainProc,
                                     reinterpret_cast<LPARAM>(this));
  if (!main_)
    return E_FAIL;
  // The contexts of the logon already see the client's window and its menus.
  HMENU bar = makeMainMenu();
  SetMenu(main_, bar);
  host_.setClientWindow(main_);
  // The lookup holds the menu handle by value and searches the live menu at each call, so it also
  // finds commands added after this point and positions that have shifted.
  host_.setClientMenus({bar, [bar](ULONG command, HMENU *menu, ULONG *position) {
                          return findMenuCommand(bar, command, menu, position);
                        }});
  HRESULT hr = host_.logon(profile_);
  if (FAILED(hr)) {
    showStatus(main_, "logon failed " + hresultText(hr));
    return hr;
  }
  fillList(main_, kMailFolders, {"Inbox"});
  SendDlgItemMessageA(main_, kMailFolders, LB_SETCURSEL, 0, 0);
  ShowWindow(main_, SW_SHOW);
  return refresh();
}

// Shows the help text of the highlighted command in the status line while a menu is open. The
// first selection saves the text that stood there, later ones only replace what is shown, and
// closing the menu puts the saved text back: "3 message(s)", then a command's help text, then "3
// message(s)" again.
void MailClientWindows::menuSelected(UINT command, bool closed) {
  if (!main_)
    return;
  if (closed) {
    SetDlgItemTextA(main_, kMailStatus, statusBeforeMenu_.c_str());
    statusBeforeMenu_.clear();
    inMenu_ = false;
    return;
  }
  // Saved once per menu visit; saving at each selection would overwrite the real status with the
  // previous command's help text.
  if (!inMenu_) {
    statusBeforeMenu_ = itemText(main_, kMailStatus);
    inMenu_ = true;
  }
  std::string text;
  // With command 0, or when no extension has a text, the status line is blanked, so the text of
  // the command left behind does not linger.
  if (command && SUCCEEDED(current()))
    text = host_.viewerCommandStatusText(command);
  SetDlgItemTextA(main_, kMailStatus, text.c_str());
}

// Lists the Inbox anew through the host and fills the list in the host's order. openSelected
// relies on that order, since it turns a row into a message number.
HRESULT MailClientWindows::refresh() {
  HRESULT hr = current();
  if (SUCCEEDED(hr))
    hr = host_.openInbox();
  if (FAILED(hr)) {
    showStatus(main_, "the Inbox cannot be read " + hresultText(hr));
    return hr;
  }
  std::vector<std::string> lines;
  for (const auto &listed : host_.listedMessages())
    lines.push_back(listed.subject + "    " + listed.sender +
                    (listed.attachments ? "    (attachments)" : ""));
  fillList(main_, kMailMessages, lines);
  showStatus(main_, std::to_string(lines.size()) + " message(s)");
  return S_OK;
}

// Gathers the extensions' pages into one array, shows them as one sheet and gives them back, all
// inside the callback, because the context closes as soon as the callback returns. S_FALSE means
// that no extension gave a page.
HRESULT MailClientWindows::options() {
  HRESULT hr = current();
  if (FAILED(hr))
    return hr;
  // Stays -1 when no sheet is tried; `hadPages` then tells that case from a sheet that failed.
  // Cancelling the sheet is not a failure, as PropertySheetA then returns 0.
  INT_PTR shown = -1;
  DWORD sheetError = ERROR_SUCCESS;
  bool hadPages = false;
  hr = host_.withOptionsContext([&](const std::vector<MailClientHost::OptionsProvider> &providers) {
    struct Given {
      IExchExtPropertySheets *sheets;
      // An index and not a pointer, because `pages` may move in memory when it grows for the next
      // provider.
      size_t first;
      ULONG count;
    };
    std::vector<PROPSHEETPAGEA> pages;
    std::vector<Given> given;
    for (const auto &provider : providers) {
      ULONG most = provider.sheets->GetMaxPageCount(EEPS_TOOLSOPTIONS);
      if (most == 0)
        continue;
      size_t first = pages.size();
      // Room for the most pages this provider may write, zeroed, and cut back to the real number
      // afterwards. If one announces 3 and fills 2, the array goes from 0 to 3 to 2, and the next
      // provider's pages start at index 2, with no gap between them.
      pages.resize(first + most, PROPSHEETPAGEA{});
      // Starts at 0, so a GetPages that fails without setting a count adds no pages.
      ULONG count = 0;
      provider.sheets->GetPages(provider.callback, EEPS_TOOLSOPTIONS, &pages[first], &count);
      // A count above the announced maximum is cut to it; otherwise the resize would add blank
      // pages that nobody filled.
      count = std::min(count, most);
      pages.resize(first + count);
      given.push_back({provider.sheets, first, count});
    }
    if (!pages.empty()) {
      PROPSHEETHEADERA header{sizeof header, PSH_DEFAULT, main_, nullptr, "Options",
                              static_cast<UINT>(pages.size()), 0, pages.data()};
      shown = PropertySheetA(&header);
      // Read straight after the call, before FreePages or the closing context can change the
      // thread's last error.
      sheetError = shown < 0 ? GetLastError() : ERROR_SUCCESS;
      hadPages = true;
    }
    // Every provider whose GetPages was called gets its FreePages, even with no pages. For a count
    // of 0 the pointer is null, because `first` may then lie past the end of the array.
    for (const Given &g : given)
      g.sheets->FreePages(g.count ? &pages[g.first] : nullptr, EEPS_TOOLSOPTIONS, g.count);
  });
  if (FAILED(hr))
    return hr;
  if (shown < 0 && hadPages) {
    // The pages were given but the sheet could not be made: say why, do not hide it.
    showStatus(main_, "the options could not be shown: error " + std::to_string(sheetError));
    return HRESULT_FROM_WIN32(sheetError);
  }
  if (shown < 0) {
    showStatus(main_, "no options to show");
    return S_FALSE;
  }
  return S_OK;
}

HRESULT MailClientWindows::newMessage() {
  HRESULT hr = current();
  if (FAILED(hr))
    return hr;
  // One compose window at a time: an open one is replaced, and its typed text goes with it.
  if (compose_)
    DestroyWindow(compose_);
  DialogTemplate t;
  if (!formTemplate(kComposeForm, &t))
    return E_FAIL;
  compose_ = CreateDialogIndirectParamA(nullptr, &t, nullptr, &Procedures::composeProc,
                                        reinterpret_cast<LPARAM>(this));
  if (!compose_)
    return E_FAIL;
  // The compose context opens with the window (its extensions see the window's thread).
  if (FAILED(hr = host_.compose(""))) {
    showStatus(compose_, "cannot compose " + hresultText(hr));
    return hr;
  }
  ShowWindow(compose_, SW_SHOW);
  return S_OK;
}

// Runs the file dialog modally over `owner`. On IDOK it fills `path` and remembers the folder for
// the next dialog, whether that one inserts or saves; on cancel or a missing form it returns false
// and changes neither.
bool MailClientWindows::chooseFile(const char *title, const char *action, HWND owner,
                                   const std::string &proposed, std::string *path) {
  FileDialogState state{folder_, proposed, {}};
  DialogTemplate t;
  if (!formTemplate(kFileForm, &t))
    return false;
  t.title = title;
  // Both dialogs share one form, so the IDOK button gets its label here: "&Insert" or "&Save".
  for (DialogItemTemplate &item : t.items)
    if (item.id == IDOK)
      item.text = action;
  INT_PTR answer =
      DialogBoxIndirectParamA(nullptr, &t, owner, fileDialogProc, reinterpret_cast<LPARAM>(&state));
  if (answer != IDOK)
    return false;
  folder_ = state.folder;
  *path = state.chosen;
  return true;
}

HRESULT MailClientWindows::insertFile() {
  if (!compose_)
    return E_INVALIDARG;
  std::string path;
  if (!chooseFile("Insert File", "&Insert", compose_, "", &path))
    return S_FALSE;
  // The session is selected after the dialog, not before: the dialog handles messages while it is
  // open, and the current session may have changed by then.
  HRESULT hr = current();
  if (SUCCEEDED(hr))
    hr = host_.insertFile(path);
  if (FAILED(hr)) {
    showStatus(compose_, "cannot insert " + hresultText(hr));
    return hr;
  }
  // The row is added only after the host has taken the file, so the list shows what the message
  // really holds.
  SendDlgItemMessageA(
      compose_, kComposeAttachments, LB_ADDSTRING, 0,
      reinterpret_cast<LPARAM>(std::filesystem::path(path).filename().string().c_str()));
  showStatus(compose_, "");
  return S_OK;
}

// Passes the fields to the host in turn and stops at the first failure: `hr` guards each later
// step, so nothing is sent when a recipient is refused. After a failure the window stays open with
// its text and shows the code.
HRESULT MailClientWindows::send() {
  if (!compose_)
    return E_INVALIDARG;
  HRESULT hr = current();
  if (SUCCEEDED(hr))
    hr = host_.setSubject(itemText(compose_, kComposeSubject));
  if (SUCCEEDED(hr))
    hr = host_.setBody(itemText(compose_, kComposeBody));
  // Recipients are separated by ";" as the client's To line has them.
  std::string to = itemText(compose_, kComposeTo);
  size_t start = 0;
  // For "Ann; Bob;" the parts are "Ann", " Bob" and "". Blanks around a name are cut and empty
  // parts are skipped. With no further ";" the min turns npos into the text's length, so `start`
  // ends one past it and the loop stops. A part of blanks only is erased whole by the first erase,
  // as find_first_not_of gives npos.
  while (SUCCEEDED(hr) && start <= to.size()) {
    size_t end = std::min(to.find(';', start), to.size());
    std::string who = to.substr(start, end - start);
    who.erase(0, who.find_first_not_of(' '));
    who.erase(who.find_last_not_of(' ') + 1);
    if (!who.empty())
      hr = host_.addRecipient(who);
    start = end + 1;
  }
  if (SUCCEEDED(hr))
    hr = host_.send();
  if (FAILED(hr)) {
    showStatus(compose_, "not sent " + hresultText(hr));
    return hr;
  }
  DestroyWindow(compose_);
  compose_ = nullptr;
  return S_OK;
}

// The host opens and describes the message before any window is touched, so a failure leaves the
// read window already on screen in place and is reported in the main window.
HRESULT MailClientWindows::openSelected() {
  int index = selectedIndex(main_, kMailMessages);
  if (index < 0) {
    showStatus(main_, "choose a message first");
    return E_INVALIDARG;
  }
  HRESULT hr = current();
  if (SUCCEEDED(hr))
    hr = host_.read(static_cast<size_t>(index) + 1);
  MailClientHost::OpenMessage view;
  if (SUCCEEDED(hr))
    hr = host_.describeOpenMessage(&view);
  if (FAILED(hr)) {
    showStatus(main_, "cannot open " + hresultText(hr));
    return hr;
  }
  if (read_)
    DestroyWindow(read_);
  DialogTemplate t;
  if (!formTemplate(kReadForm, &t))
    return E_FAIL;
  t.title = view.subject + " - Message";
  read_ = CreateDialogIndirectParamA(nullptr, &t, nullptr, &Procedures::readProc,
                                     reinterpret_cast<LPARAM>(this));
  if (!read_)
    return E_FAIL;
  SetDlgItemTextA(read_, kReadFrom, view.sender.c_str());
  SetDlgItemTextA(read_, kReadSubject, view.subject.c_str());
  SetDlgItemTextA(read_, kReadBody, view.body.c_str());
  fillList(read_, kReadAttachments, view.attachments);
  // The first attachment is selected beforehand, so Save works without a choice when there is only
  // one.
  if (!view.attachments.empty())
    SendDlgItemMessageA(read_, kReadAttachments, LB_SETCURSEL, 0, 0);
  ShowWindow(read_, SW_SHOW);
  return S_OK;
}

// Proposes the attachment's name from the list, but addresses it to the host by number, so two
// attachments with the same name stay distinct. S_FALSE means the dialog was cancelled, and the
// status line is then left as it was.
HRESULT MailClientWindows::saveSelectedAttachment() {
  if (!read_)
    return E_INVALIDARG;
  int index = selectedIndex(read_, kReadAttachments);
  if (index < 0) {
    showStatus(read_, "choose an attachment first");
    return E_INVALIDARG;
  }
  char name[MAX_PATH] = {};
  SendDlgItemMessageA(read_, kReadAttachments, LB_GETTEXT, static_cast<WPARAM>(index),
                      reinterpret_cast<LPARAM>(name));
  std::string path;
  if (!chooseFile("Save Attachment", "&Save", read_, name, &path))
    return S_FALSE;
  HRESULT hr = current();
  if (SUCCEEDED(hr))
    hr = host_.saveAttachment(static_cast<size_t>(index) + 1, path);
  showStatus(read_, FAILED(hr) ? "not saved " + hresultText(hr) : "saved as " + path);
  return hr;
}

} // namespace platform::hosts::mail_client
