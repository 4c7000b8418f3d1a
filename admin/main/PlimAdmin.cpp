// admin/main/PlimAdmin.cpp - PlimAdmin, the administration console of the compression service
//
//   PlimAdmin        the console's window (needs a display)
//
// The application object starts the console (trace, COM, the service's class and
// interface, MAPI, the server history and access levels) and runs its window; the
// window's end ends the program. Without a display the program says so and ends with 1.

#include "admin/CompressionPage.h"
#include "admin/FoldersPage2.h"
#include "admin/MailboxListPage.h"
#include "admin/NewAdmin.h"
#include "admin/PolicyExport.h"
#include "admin/policy_page1.h"
#include "admin/PermManager.h"
#include "admin/ServicePages.h"
#include "admin/VoskAdminApp.h"

#include "platform/base/entry_guard.h"
#include "platform/mapi/dialogs/address_dialog.h"
#include "platform/ui/ui_gui_thread.h"
#include "platform/ui/ui_message_box.h"
#include "platform/win/environment.h"
#include "platform/win/message_box.h"

#include <cstdio>

namespace {

bool isSet(const char* name) {
  char value[2] = {};
  return GetEnvironmentVariableA(name, value, sizeof value) > 0;
}

// The window system refuses to start, and ends the process, without any of these.
bool hasDisplay() {
  return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || isSet("QT_QPA_PLATFORM");
}

} // namespace

int main() {
  if (!hasDisplay() || !platform::ui::startGui()) {
    std::fputs("PlimAdmin: the console needs a display\n", stderr);
    return 1;
  }
  platform::ui::installQtUserInterface();
  platform::mapi::installAddressDialog();
  platform::win::setThreadHasUser(true);
  int exitCode = 1;
  HRESULT hr = platform::guardEntry("PlimAdmin main", [&] {
    VoskAdminApp app;
    CompressionPage compression;
    FoldersPage2 folders;
    MailboxListPage mailboxes;
    policy_page1 policies;
    PolicyExport policyExport;
    PermManager permissions;
    NewAdminPages pages;
    pages.compression = {&compression, CompressionPage::Template(), IDD_COMPRESSION_PAGE};
    pages.folders = {&folders, FoldersPage2::Template(), IDD_FOLDERS_PAGE};
    pages.mailboxList = {&mailboxes, MailboxListPage::Template(), IDD_MAILBOX_LIST_PAGE};
    pages.policyList = {&policies, policy_page1::Template(), IDD_POLICY_PAGE};
    pages.policyExport = {&policyExport, PolicyExport::Template(), IDD_POLICY_EXPORT};
    pages.permissions = {&permissions, PermManager::Template(), IDD_PERM_MANAGER};
    ServicePages servicePages;
    servicePages.Place(pages);
    NewAdmin window(pages);
    BOOL started = app.InitInstance([&] { window.DoModal(nullptr); });
    app.ExitInstance();
    exitCode = started ? 0 : 1;
    return S_OK;
  });
  return FAILED(hr) ? 1 : exitCode;
}
