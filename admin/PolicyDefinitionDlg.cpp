// admin/PolicyDefinitionDlg.cpp - the definition of one policy

#include "admin/PolicyDefinitionDlg.h"

#include "admin/AdminPolicyConsole.h"
#include "admin/PolicyActionsDlg.h"
#include "admin/PolicyCriteriaDlg.h"
#include "admin/PolicyRights.h"
#include "admin/PolicySchedule.h"
#include "admin/PolicyWhere.h"
#include "admin/VoskAdminApp.h"
#include "admin/policy_page1.h"

#include "policy/PolicyCriteria.h"
#include "policy/SecurePolicyDirFile.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_focus.h"
#include "platform/ui/ui_window.h"
#include "platform/win/file.h"

namespace {

// Runs the modal editor for one policy record, which it changes in place through m_policy.
// OnInitDialog copies the name and enabled flag into members that UpdateData carries to and from
// the controls, while FillSummaries builds the four texts beside the buttons. OnCommand opens a
// sub-dialog for each button on the same record, so those changes are in the record before Done is
// pressed. OnOK checks the whole policy, then writes the name and flag back and, for an existing
// policy, may reset rights or rename its files on the share. The initial action and names saved at
// opening tell OnOK what has changed.
platform::ui::DialogTemplate definitionTemplate() {
  platform::ui::DialogTemplate t;
  t.title = "Policy Definition";
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 347;
  t.cy = 161;
  t.items = {
      {0, "Static", "Policy &name", SS_LEFT, 0, 7, 9, 50, 10},
      {IDC_DEFINITION_NAME, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0, 60, 7, 170, 13},
      {IDC_DEFINITION_ENABLED, "Button", "&Enabled for scheduling", BS_AUTOCHECKBOX | WS_TABSTOP, 0, 240,
       8, 100, 10},
      {IDC_DEFINITION_CRITERIA, "Button", "Search &Criteria", BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 28,
       70, 14},
      {IDC_DEFINITION_CRITERIA_TEXT, "Static", "", SS_LEFT, 0, 82, 28, 200, 22},
      {IDC_DEFINITION_WHERE, "Button", "&Where to Search", BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 55, 70,
       14},
      {IDC_DEFINITION_WHERE_TEXT, "Static", "", SS_LEFT, 0, 82, 55, 200, 22},
      {IDC_DEFINITION_SCHEDULE, "Button", "When to &Search", BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 82,
       70, 14},
      {IDC_DEFINITION_SCHEDULE_TEXT, "Static", "", SS_LEFT, 0, 82, 82, 200, 22},
      {IDC_DEFINITION_ACTIONS, "Button", "&Actions", BS_PUSHBUTTON | WS_TABSTOP, 0, 7, 109, 70, 14},
      {IDC_DEFINITION_ACTIONS_TEXT, "Static", "", SS_LEFT, 0, 82, 109, 200, 22},
      {IDOK, "Button", "Done", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 290, 28, 50, 14},
      {IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 290, 46, 50, 14},
      {IDC_DEFINITION_HELP, "Button", "&Help", BS_PUSHBUTTON | WS_TABSTOP, 0, 290, 64, 50, 14},
  };
  return t;
}

// Cuts blanks, tabs and line ends from both ends but keeps those inside: for "  a b " the first
// kept position is 2 and the last is 4, so substr(2, 3) gives "a b". Text made only of such
// characters gives an empty string, which OnOK then refuses as a missing name.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The text goes in as the argument of "%s", so a percent sign in it is never read as a format.
// With no application object the message is only traced.
void show(const char* text) {
  if (VoskAdminApp* app = AdminApp())
    app->ShowMessage(0, FALSE, "%s", text);
  else
    Trace(0, "%s", text);
}

} // namespace

INT_PTR PolicyDefinitionDlg::DoModal(HWND parent) {
  static const platform::ui::DialogTemplate dialog = definitionTemplate();
  return DataDialog::DoModal(dialog, parent);
}

// Asked afresh on every call, so each sub-dialog gets the access level of the moment it opens.
// With no application object the answer is false and the policy is read-only.
bool PolicyDefinitionDlg::Editable() const {
  VoskAdminApp* app = AdminApp();
  return app && app->GetAccessLevel(kPolicyFile) == kReadWrite;
}

// Callers append a folder name directly to this path with no separator between, so they rely on it
// ending in one.
std::string PolicyDefinitionDlg::ShareFolder() const { return PolicySharePath(m_policy.Server); }

BOOL PolicyDefinitionDlg::OnInitDialog() {
  Trace(1, "PolicyDefinitionDlg called for policy '%s'", m_policy.GetName().c_str());
  VoskAdminApp* app = AdminApp();
  // With no application object the system counts as NT. OnOK uses the same rule, so both must
  // change together.
  const bool onNT = !app || app->m_ntFlag;
  if (m_new) {
    // The final action of a new policy is not known yet, so only the right for the no-action class
    // is tested here. OnOK tests again with the class of the action chosen by then.
    if (!PolicyRightsTest(ShareFolder() + kPermsRefDirNone + "\\" + kPermsRefFile)) {
      show("You are not allowed to create any policies, since you are not allowed to create a "
           "policy with no action. See your administrator.");
      // EndDialog only marks the dialog for closing and comes back, so the return is needed to
      // keep the rest of the set-up from running.
      EndDialog(m_hWnd, IDCANCEL);
      return TRUE;
    }
    if (!PolicyWin9xTest(onNT, m_policy.Server)) {
      show("You are not allowed to create policies using this version of Windows, since it cannot "
           "prevent unauthorised users from modifying the policy definition. You should use "
           "Windows NT to create the policy, or ask your administrator to lift the restriction.");
      EndDialog(m_hWnd, IDCANCEL);
      return TRUE;
    }
  }
  m_enabled = m_policy.GetEnabled() ? 1 : 0;
  FillSummaries();
  m_name = m_policy.GetName();
  // These three are the baseline for OnOK. The old safe name has to be kept apart because
  // GetSafeName gives the new one once SetName has run, and the rename needs both.
  m_initialAction = m_policy.Where.Action;
  m_initialName = m_policy.GetName();
  m_initialSafeName = m_policy.GetSafeName();
  // Read-only access disables just the name and the check box. The four buttons stay usable so
  // that the details can be viewed, with Editable() passed on to each sub-dialog.
  const BOOL editable = Editable();
  EnableWindow(GetDlgItem(m_hWnd, IDC_DEFINITION_NAME), editable);
  EnableWindow(GetDlgItem(m_hWnd, IDC_DEFINITION_ENABLED), editable);
  // The base class comes last because nothing after it here copies the members to the controls.
  return DataDialog::OnInitDialog();
}

void PolicyDefinitionDlg::FillSummaries() {
  m_whereText = m_policy.GetWhereText();
  m_scheduleText = m_policy.GetSchedule().GetDescription(m_policy.GetSchedule().RegularWhat != kScheduleNever);
  // An unarchive policy may have no criteria, as OnOK also allows, so it shows its own criteria
  // text even with a count of 0. Other policies with none show the prompt to click the button.
  m_criteriaText = m_policy.GetCriteriaCount() > 0 || m_policy.Where.Action == kPolicyActionUnarchive
                       ? m_policy.GetCriteriaText()
                       : kNoCriteriaYet;
  m_actionText = m_policy.GetActionText();
}

void PolicyDefinitionDlg::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, IDC_DEFINITION_NAME, m_name);
  DDX_Check(dx, IDC_DEFINITION_ENABLED, m_enabled);
  DDX_Text(dx, IDC_DEFINITION_CRITERIA_TEXT, m_criteriaText);
  DDX_Text(dx, IDC_DEFINITION_WHERE_TEXT, m_whereText);
  DDX_Text(dx, IDC_DEFINITION_SCHEDULE_TEXT, m_scheduleText);
  DDX_Text(dx, IDC_DEFINITION_ACTIONS_TEXT, m_actionText);
}

// Cases that open a sub-dialog or handle the check box read the controls first. Without that, the
// later UpdateData(FALSE) would overwrite a name being typed with the older m_name. The
// sub-dialogs are given m_name too, since the record keeps its old name until Done.
BOOL PolicyDefinitionDlg::OnCommand(int id, int) {
  switch (id) {
  case IDC_DEFINITION_ENABLED: {
    UpdateData(TRUE);
    // A policy that never runs cannot be enabled: the tick just read is set back to 0 and pushed
    // to the check box before the message appears.
    if (m_enabled && m_policy.GetSchedule().RegularWhat == kScheduleNever) {
      m_enabled = 0;
      UpdateData(FALSE);
      show("You cannot enable this policy as it is scheduled never to run.");
      return TRUE;
    }
    UpdateData(FALSE);
    return TRUE;
  }
  case IDC_DEFINITION_CRITERIA: {
    UpdateData(TRUE);
    PolicyCriteriaDlg criteria(m_policy, m_name, Editable());
    VoskAdminApp* app = AdminApp();
    // The main windows are disabled while the nested dialog runs and enabled again after it,
    // whatever its result. A return added between the two calls would leave them disabled; the
    // other three buttons follow the same pattern.
    if (app)
      app->EnableMainWindows(FALSE);
    if (criteria.DoModal(m_hWnd) == IDOK) {
      FillSummaries();
      UpdateData(FALSE);
    }
    if (app)
      app->EnableMainWindows(TRUE);
    return TRUE;
  }
  case IDC_DEFINITION_WHERE: {
    UpdateData(TRUE);
    PolicyWhere where(m_policy.Where, Editable());
    where.m_policyName = m_name;
    VoskAdminApp* app = AdminApp();
    if (app)
      app->EnableMainWindows(FALSE);
    if (where.DoModal(m_hWnd) == IDOK) {
      // An empty list has nothing to read again: no logon is asked for it.
      if (where.m_mailboxesChanged && app && !m_policy.Where.PolicyMailboxes.empty()) {
        // The refresh comes before FillSummaries so that the summaries are built from the
        // refreshed record.
        AdminPolicyConsole console(*app);
        m_policy.RefreshMailboxList(console);
      }
      FillSummaries();
      UpdateData(FALSE);
    }
    if (app)
      app->EnableMainWindows(TRUE);
    return TRUE;
  }
  case IDC_DEFINITION_SCHEDULE: {
    UpdateData(TRUE);
    CSchedule& schedule = m_policy.GetSchedule();
    // Must be read before the dialog opens: schedule refers to the record itself, so the old value
    // is gone once the dialog has changed it.
    const bool wasNever = schedule.RegularWhat == kScheduleNever;
    PolicySchedule dialog(schedule, Editable());
    dialog.m_policyName = m_name;
    VoskAdminApp* app = AdminApp();
    if (app)
      app->EnableMainWindows(FALSE);
    if (dialog.DoModal(m_hWnd) == IDOK) {
      // Choosing "never" disables the policy, and leaving "never" enables it. A change between two
      // other schedules keeps the flag as the user set it. Record and m_enabled are set together
      // so that the check box and the record agree.
      if (schedule.RegularWhat == kScheduleNever) {
        m_policy.SetEnabled(FALSE);
        m_enabled = 0;
      } else if (wasNever) {
        m_policy.SetEnabled(TRUE);
        m_enabled = 1;
      }
      FillSummaries();
      UpdateData(FALSE);
    }
    if (app)
      app->EnableMainWindows(TRUE);
    return TRUE;
  }
  case IDC_DEFINITION_ACTIONS: {
    UpdateData(TRUE);
    CPolicyActionsDlg3 actions(m_policy, m_new, m_name, Editable());
    VoskAdminApp* app = AdminApp();
    if (app)
      app->EnableMainWindows(FALSE);
    if (actions.DoModal(m_hWnd) == IDOK) {
      // All four texts are rebuilt, not just the action text, because the action also decides
      // whether the criteria text or the prompt is shown.
      FillSummaries();
      UpdateData(FALSE);
    }
    if (app)
      app->EnableMainWindows(TRUE);
    return TRUE;
  }
  case IDC_DEFINITION_HELP:
    if (VoskAdminApp* app = AdminApp())
      app->WinHelp(IDD_POLICY_DEFINITION);
    return TRUE;
  default: return FALSE;
  }
}

// Checks that need only the record come first, then those that look at other policies, rights or
// the share. A refusal returns without EndDialog, so the dialog stays open with its values.
void PolicyDefinitionDlg::OnOK() {
  if (!UpdateData(TRUE))
    return;
  const std::string name = trimmed(m_name);
  if (name != m_name) {
    m_name = name;
    UpdateData(FALSE);
  }
  const WhereCriteria& where = m_policy.Where;
  if (m_name.empty()) {
    show("You can not save a policy with no name");
    return;
  }
  if (m_policy.GetCriteriaCount() == 0 && where.Action != kPolicyActionUnarchive) {
    show("You must specify at least one search criterion before saving this policy - click on "
         "'Search Criteria'");
    return;
  }
  if (where.Action == kPolicyActionCopy || where.Action == kPolicyActionMove) {
    // The destination is held in one of two places, chosen by ActionLocation: a folder id, missing
    // when its size is 0, or otherwise a PST name, missing when empty.
    const bool missing = where.ActionLocation == kActionLocationFolder ? where.ActionFolderId.GetSize() == 0
                                                                       : where.ActionPSTName.empty();
    if (missing) {
      show("You must specify a folder to copy or move messages to - click on 'Actions'");
      return;
    }
  }
  // Either value alone is enough; the policy is refused only when both are 0.
  if (where.WhatMBoxes == 0 && where.WhatFolders == 0) {
    show("You must specify where to search before saving this policy - click on 'Where to Search'");
    return;
  }
  // A name with no usable folder name would put the policy's files in the share folder.
  if (!IsUsableSafePolicyName(MakeSafePolicyName(m_name))) {
    show("A policy with a very similar name already exists.");
    return;
  }
  // An existing policy is checked further down, and only if its name has changed.
  if (m_new && m_page.PolicyNameExists(m_name, &m_policy)) {
    show("A policy with a very similar name already exists.");
    SetFocus(GetDlgItem(m_hWnd, IDC_DEFINITION_NAME));
    return;
  }
  // The name is set before the tests below because the safe name is derived from the record. Each
  // refusal after this point must put oldName back, or the open dialog would leave the record
  // renamed.
  const std::string oldName = m_policy.GetName();
  m_policy.SetName(m_name);
  VoskAdminApp* app = AdminApp();
  const bool onNT = !app || app->m_ntFlag;
  if (m_new) {
    if (!PolicyRightsTest(m_policy.GetPermsRefFile())) {
      show("You are not allowed to create policies with that action. Choose a different action, "
           "or see your administrator.");
      m_policy.SetName(oldName);
      return;
    }
  } else {
    bool reset = false;
    const std::string safe = m_policy.GetSafeName();
    // AskQuestion stands last so that the user is asked only on NT and only if the action differs
    // from the one at opening. Changing it and changing it back asks nothing.
    if (onNT && m_policy.Where.Action != m_initialAction &&
        AskQuestion("As you have changed the action for this policy, do you want to reset the NT "
                    "permissions for the policy directory and configuration file to the default "
                    "for this type of action, to prevent unauthorised people running the policy?")) {
      if (!SecurePolicyDirFile(m_policy.Server, safe, m_policy.GetPermsRefDir(), 0)) {
        const std::string folder = ShareFolder() + safe;
        if (app)
          app->ShowMessage(0, FALSE,
                           "Failed to reset the permissions on the policy directory and file - you "
                           "should manually change the permissions on '%s'",
                           folder.c_str());
      }
      reset = true;
    }
    if (m_name != m_initialName) {
      if (m_page.PolicyNameExists(m_name, &m_policy)) {
        show("A policy with a very similar name already exists.");
        m_policy.SetName(oldName);
        return;
      }
      if (!reset) {
        if (!PolicyWin9xTest(onNT, m_policy.Server)) {
          show("You are not allowed to change the policy name using this version of Windows, since "
               "it cannot enforce the security level required for the new policy. You should use "
               "Windows NT to edit the policy, or ask your administrator to lift the restriction.");
          m_policy.SetName(oldName);
          return;
        }
        const std::string oldFolder = ShareFolder() + m_initialSafeName;
        const std::string newFolder = ShareFolder() + safe;
        bool renamed = MoveFileA(oldFolder.c_str(), newFolder.c_str()) != FALSE;
        // The folder moves first, so the settings file is then found in the new folder under its
        // old name. From safe name A to B, folder A becomes B, then the file A in B becomes B. The
        // second move is skipped if the first fails, and MoveFileA fails rather than replace an
        // existing target.
        if (renamed)
          renamed = MoveFileA((newFolder + "\\" + m_initialSafeName + kPolicyFileExtension).c_str(),
                              (newFolder + "\\" + safe + kPolicyFileExtension).c_str()) != FALSE;
        if (!renamed)
          show("Failed to rename the policy - check with your administrator that you have the "
               "permission to make changes of this type");
      }
    }
  }
  // Written only after the last refusal, so a tick changed in a dialog that is then refused does
  // not reach the record.
  m_policy.SetEnabled(m_enabled ? TRUE : FALSE);
  Trace(1, "PolicyDefinitionDlg done for policy '%s'", m_policy.GetName().c_str());
  EndDialog(m_hWnd, IDOK);
}
