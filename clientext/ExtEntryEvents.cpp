// clientext/ExtEntryEvents.cpp - the event slots and the Tools-menu command of the extension
//
// The slots of this file answer as the client expects from an extension that leaves
// the work to it (S_FALSE) where the extension has nothing of its own to do; the
// roads live beside it (ExtEntryCapture, ExtEntrySend, ExtEntryRead, ExtEntryDelivery).
// OnSubmit records the search key of the message being sent, which the send road
// compares with the message it is asked to write.

#include "clientext/ExtEntry.h"

#include "clientext/ClientExtApp.h"
#include "clientext/ClientExtServices.h"
#include "clientext/ClientExtStrings.h"
#include "clientext/CompFromMenuDlg.h"

#include "common/ExchangeEntryId.h"
#include "common/ExchangeProperty.h"

#include "platform/base/last_error.h"
#include "platform/mapi/mapi_tags.h"
#include "platform/ui/ui_menu.h"

#include <cstring>
#include <string>

namespace {

inline constexpr const char* kBatchCompressionKey = "BatchCompression";
inline constexpr int kBatchCompressionDefault = 1;
// The client's command after which the Tools menu item goes.
inline constexpr ULONG kToolsMenuAnchorCommand = 136;

using platform::com::ComPtr;

} // namespace

// ---------------------------------------------------------------------------------
// Attached-file events

HRESULT CmdExtensionAttachEvents::OnOpenPatt(LPATTACH) {
  Trace(1, "OnOpenPatt");
  return S_FALSE;
}

// ---------------------------------------------------------------------------------
// Message events

HRESULT CmdExtensionMessageEvents::OnWrite(LPEXCHEXTCALLBACK) {
  Trace(1, "OnWrite");
  return S_FALSE;
}

HRESULT CmdExtensionMessageEvents::OnCheckNames(LPEXCHEXTCALLBACK) {
  Trace(1, "OnCheckNames");
  return S_FALSE;
}

HRESULT CmdExtensionMessageEvents::OnCheckNamesComplete(LPEXCHEXTCALLBACK, ULONG) {
  Trace(1, "OnCheckNamesComplete");
  return S_FALSE;
}

HRESULT CmdExtensionMessageEvents::OnSubmit(LPEXCHEXTCALLBACK callback) {
  Trace(1, "OnSubmit");
  if (!callback)
    return S_FALSE;
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIProp> object;
  HRESULT hr = callback->GetObject(store.put(), object.put());
  if (FAILED(hr)) {
    Trace(1, "OnSubmit:GetObject returned %x", static_cast<unsigned>(hr));
    return S_FALSE;
  }
  store.reset();
  if (!object) {
    Trace(1, "OnSubmit:GetObject returned NULL message");
    return S_FALSE;
  }
  ExchangeEntryId searchKey;
  ExchangePropertyArray properties(true);
  ExchangeEntryIdProperty key(properties, PR_SEARCH_KEY, searchKey);
  if (properties.Get(object.get())) {
    SetSubmittedSearchKey(searchKey);
    Trace(3, "OnSubmit for InhibitSaveBeforeSubmit Got PR_SEARCH_KEY of '%s'",
          searchKey.ToHexString().c_str());
  } else {
    Trace(3, "OnSubmit for InhibitSaveBeforeSubmit Failed to get PR_SEARCH_KEY");
  }
  return S_FALSE;
}

void CmdExtensionMessageEvents::OnSubmitComplete(LPEXCHEXTCALLBACK, ULONG) {
  Trace(1, "OnSubmitComplete");
}

// ---------------------------------------------------------------------------------
// The Tools-menu command

HRESULT CmdExtensionCommands::InstallCommands(LPEXCHEXTCALLBACK callback, HWND, HMENU,
                                              UINT* commandBase, LPTBENTRY, UINT, ULONG) {
  // The item goes after the client's command 136 in its menu: a separator, then ours.
  if (!callback || !commandBase || !m_parent.IsActiveInstance() ||
      m_context != EECONTEXT_VIEWER ||
      GetClientExtServices().ReadInt(kBatchCompressionKey, kBatchCompressionDefault) == 0)
    return S_FALSE;
  HMENU menu = nullptr;
  ULONG first = 0;
  ULONG last = 0;
  if (FAILED(callback->GetMenuPos(kToolsMenuAnchorCommand, &menu, &first, &last, EECBGMP_RANGE)))
    return S_FALSE;
  m_commandId = (*commandBase)++;
  if (!InsertMenuA(menu, last + 1, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr))
    Trace(1, "Insert menu separator error %d", static_cast<int>(GetLastError()));
  std::string text = LoadClientExtString(IDS_BATCH_MENU_ITEM);
  if (!InsertMenuA(menu, last + 2, MF_BYPOSITION | MF_STRING, m_commandId, text.c_str()))
    Trace(1, "Insert menu item error %d", static_cast<int>(GetLastError()));
  return S_FALSE;
}

void CmdExtensionCommands::InitMenu(LPEXCHEXTCALLBACK) {}

HRESULT CmdExtensionCommands::DoCommand(LPEXCHEXTCALLBACK callback, UINT command) {
  if (m_commandId == 0 || command != m_commandId)
    return S_FALSE;
  CompFromMenuDlg dialog(callback);
  Trace(3, "Commands DoCommand %d", static_cast<int>(command));
  if (GetClientExtServices().ReadInt(kBatchCompressionKey, kBatchCompressionDefault) == 0)
    Trace(0, "%s", LoadClientExtString(IDS_BATCH_DISABLED).c_str());
  else
    dialog.DoModal();
  return S_OK;
}

HRESULT CmdExtensionCommands::Help(LPEXCHEXTCALLBACK, UINT command) {
  if (m_commandId == 0 || command != m_commandId)
    return S_FALSE;
  Trace(0, "%s", LoadClientExtString(IDS_NO_HELP).c_str());
  return S_OK;
}

HRESULT CmdExtensionCommands::QueryHelpText(UINT command, ULONG flags, LPTSTR buffer, UINT size) {
  if (m_commandId == 0 || command != m_commandId || flags != EECQHT_STATUS || !buffer || size == 0)
    return S_FALSE;
  std::string text = LoadClientExtString(IDS_BATCH_STATUS_TEXT);
  size_t length = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return S_OK;
}

HRESULT CmdExtensionCommands::QueryButtonInfo(ULONG, UINT, LPTBBUTTON, LPTSTR, UINT, ULONG) {
  return S_FALSE;
}

HRESULT CmdExtensionCommands::ResetToolbar(ULONG toolbar, ULONG) {
  if (toolbar == EETBID_STANDARD)
    Trace(1, "reset toolbar");
  return S_OK;
}
