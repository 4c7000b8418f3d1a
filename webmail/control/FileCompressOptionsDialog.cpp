// webmail/control/FileCompressOptionsDialog.cpp - the mode choice below the file chooser

#include "webmail/control/FileCompressOptionsDialog.h"

#include "resources/dialogs/dialog_forms.h"

#include "platform/ui/ui_dialog_form.h"
#include "platform/ui/ui_window.h"
#include "platform/win/process_shared.h"

#include <mutex>

namespace {

// Adds a panel of three radio buttons to the file chooser. The constructor registers the panel's
// template and points the inherited m_ofn at it before the chooser runs; the base class's hook
// then calls OnPanelInit, which builds the CompModeDlg, and OnPanelCommand, which passes clicks on
// to it. The panel writes a choice straight into its owner's mode letter, so the letter can still
// be read once the chooser window is gone.
constexpr char kModeForm[] = "PnWCCompModeDlg.ui";

struct SharedModeTexts {
  std::mutex lock;
  ModeTexts texts; // guarded by lock
};

// The static is built on first use, and C++ makes that initialisation safe when several threads
// arrive together.
SharedModeTexts &modeTexts() {
  static SharedModeTexts shared;
  return shared;
}

// The template of the mode choice, kept for this library's module once.
bool addModeTemplate() {
  // The static keeps the first result, a failure included, so registration is not tried again.
  static const bool added = platform::ui::addDialogForm(
      platform::win::ownModule(), IDD_COMPMODE, resources::dialogs::dialogForm(kModeForm));
  return added;
}

} // namespace

void SetModeTexts(const ModeTexts &texts) {
  std::lock_guard guard(modeTexts().lock);
  modeTexts().texts = texts;
}

// Returns a copy made under the lock, so the caller can use the strings while another thread sets
// new ones.
ModeTexts GetModeTexts() {
  std::lock_guard guard(modeTexts().lock);
  return modeTexts().texts;
}

CompModeDlg::CompModeDlg(CFileCompressOptionsDialog &owner, HWND panel, HWND fileDialog)
    : m_owner(owner), m_hwnd(panel), m_fileDialog(fileDialog) {}

void CompModeDlg::OnInitDialog() {
  const ModeTexts texts = GetModeTexts();
  SetDlgItemTextA(m_hwnd, IDC_MODE_ZIP, texts.zip.c_str());
  SetDlgItemTextA(m_hwnd, IDC_MODE_NONE, texts.none.c_str());
  SetDlgItemTextA(m_hwnd, IDC_MODE_SMART, texts.smart.c_str());
  const std::string letter = m_owner.GetModeLetter();
  // An empty letter becomes NUL, which matches no case below and so selects the smart radio.
  const char first = letter.empty() ? '\0' : letter[0];
  int selected = first == 'E' || first == 'Z' ? IDC_MODE_ZIP
                 : first == 'N'               ? IDC_MODE_NONE
                                              : IDC_MODE_SMART;
  m_smartButton = GetDlgItem(m_hwnd, IDC_MODE_SMART);
  if (!m_owner.SmartEnabled()) {
    EnableWindow(m_smartButton, FALSE);
    if (letter == "S")
      selected = IDC_MODE_ZIP;
  }
  m_checked = selected;
  // Clears every radio from 201 to 204 except the selected one, so the three ids must stay within
  // that range.
  CheckRadioButton(m_hwnd, IDC_MODE_ZIP, IDC_MODE_SMART, selected);
}

void CompModeDlg::OnClicked(int id) {
  switch (id) {
  case IDC_MODE_ZIP: m_owner.SetModeLetter("Z"); break;
  case IDC_MODE_SMART: m_owner.SetModeLetter("S"); break;
  case IDC_MODE_NONE: m_owner.SetModeLetter("N"); break;
  // Other ids leave both the letter and m_checked as they were.
  default: return;
  }
  m_checked = id;
}

CFileCompressOptionsDialog::CFileCompressOptionsDialog(const std::string &title,
                                                       const std::string &filter, DWORD flags,
                                                       const std::string &modeLetter,
                                                       bool showModeChoice, bool smartEnabled,
                                                       HWND parent)
    : CFileDialogW(TRUE, "", "", flags | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, filter, parent),
      m_title(title), m_modeLetter(modeLetter), m_showModeChoice(showModeChoice),
      m_smartEnabled(smartEnabled) {
  // m_ofn keeps only the pointer, so it must point at the member copy and not at the caller's
  // string.
  m_ofn.lpstrTitle = m_title.c_str();
  if (m_showModeChoice && addModeTemplate()) {
    m_ofn.Flags |= OFN_ENABLETEMPLATE;
    m_ofn.hInstance = platform::win::ownModule();
    m_ofn.lpTemplateName = MAKEINTRESOURCEA(IDD_COMPMODE);
  } else {
    // Also reached when the template could not be registered; OnPanelInit then builds no mode
    // panel.
    m_showModeChoice = false;
  }
}

CFileCompressOptionsDialog::~CFileCompressOptionsDialog() { delete m_modeDialog; }

void CFileCompressOptionsDialog::OnPanelInit(HWND panel) {
  if (!m_showModeChoice)
    return;
  // A chooser shown again brings a new panel window, and the old object still holds handles of the
  // previous one.
  delete m_modeDialog;
  m_modeDialog = new CompModeDlg(*this, panel, chooser());
  m_modeDialog->OnInitDialog();
}

void CFileCompressOptionsDialog::OnPanelCommand(HWND, WORD id, WORD code) {
  if (m_modeDialog && code == BN_CLICKED)
    m_modeDialog->OnClicked(id);
}
