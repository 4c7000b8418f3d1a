// webmail/control/FileDialogW.cpp - the controls' file dialog over the window layer's chooser

#include "webmail/control/FileDialogW.h"

#include "platform/ui/ui_window.h"

#include <algorithm>
#include <cstring>

// Wraps the open and save choosers and turns their hook messages into virtual calls. The
// constructor fills m_ofn with pointers into this object's own strings and buffers, so the object
// must outlive the chooser. DoModal blocks while hookProc finds the object through lCustData; the
// results are then read from the same buffers.
CFileDialogW::CFileDialogW(BOOL openFileDialog, const std::string &defaultExtension,
                           const std::string &fileName, DWORD flags, const std::string &filter,
                           HWND parent)
    : m_openFileDialog(openFileDialog), m_defaultExtension(defaultExtension), m_filter(filter) {
  // The chooser wants NUL-ended parts and an empty one last: "ZIP|*.zip|" becomes "ZIP", "*.zip"
  // and the extra NUL pushed below.
  std::replace(m_filter.begin(), m_filter.end(), '|', '\0');
  m_filter.push_back('\0');
  // Copies at most kBufferSize - 1 bytes into a zeroed buffer, so a longer name is cut but stays
  // terminated.
  std::strncpy(m_fileBuffer, fileName.c_str(), kBufferSize - 1);
  m_ofn.lStructSize = sizeof m_ofn;
  m_ofn.hwndOwner = parent;
  m_ofn.lpstrFilter = m_filter.c_str();
  m_ofn.lpstrFile = m_fileBuffer;
  m_ofn.nMaxFile = kBufferSize;
  m_ofn.lpstrFileTitle = m_fileTitle;
  m_ofn.nMaxFileTitle = kBufferSize;
  m_ofn.lpstrDefExt = m_defaultExtension.empty() ? nullptr : m_defaultExtension.c_str();
  m_ofn.Flags = flags | OFN_ENABLEHOOK | OFN_EXPLORER;
  if (m_ofn.Flags & OFN_ENABLETEMPLATE)
    m_ofn.Flags &= ~OFN_ENABLESIZING;
  m_ofn.lpfnHook = &CFileDialogW::hookProc;
  m_ofn.lCustData = reinterpret_cast<LPARAM>(this);
}

INT_PTR CFileDialogW::DoModal() {
  // Whatever a caller left behind the initial name goes.
  size_t used = std::strlen(m_fileBuffer);
  std::memset(m_fileBuffer + used, 0, kBufferSize - used);
  BOOL chosen = m_openFileDialog ? GetOpenFileNameA(&m_ofn) : GetSaveFileNameA(&m_ofn);
  m_chooser = nullptr;
  return chosen ? IDOK : IDCANCEL;
}

std::string CFileDialogW::GetPathName() const { return m_fileBuffer; }

std::string CFileDialogW::GetFileName() const { return m_fileTitle; }

UINT_PTR CFileDialogW::hookProc(HWND panel, UINT message, WPARAM wParam, LPARAM lParam) {
  CFileDialogW *self = nullptr;
  if (message == WM_INITDIALOG) {
    auto *ofn = reinterpret_cast<LPOPENFILENAMEA>(lParam);
    self = reinterpret_cast<CFileDialogW *>(ofn->lCustData);
    // Only WM_INITDIALOG carries the object's address, so it is stored in the panel for later
    // messages; those arriving earlier find null and are left unhandled.
    SetWindowLongPtrA(panel, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    self->m_chooser = GetParent(panel);
    self->OnPanelInit(panel);
    return TRUE;
  }
  self = reinterpret_cast<CFileDialogW *>(GetWindowLongPtrA(panel, DWLP_USER));
  if (!self)
    return FALSE;
  if (message == WM_NOTIFY) {
    auto *notice = reinterpret_cast<OFNOTIFYA *>(lParam);
    if (notice->hdr.code == CDN_INITDONE)
      self->OnInitDone();
    return FALSE;
  }
  if (message == WM_COMMAND) {
    self->OnPanelCommand(panel, LOWORD(wParam), HIWORD(wParam));
    return TRUE;
  }
  return FALSE;
}
