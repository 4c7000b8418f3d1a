// gateway/config/snapin/GatewayDirectionPage.cpp - processing, extensions, size, smart rules

#include "gateway/config/snapin/GatewayDirectionPage.h"

#include "gateway/config/snapin/CInboundSmart.h"
#include "gateway/config/snapin/CPropSheetExtension.h"
#include "gateway/config/snapin/GatewayLists.h"
#include "gateway/config/snapin/GatewayPageFrame.h"
#include "gateway/config/snapin/PnGateSnapIds.h"
#include "gateway/config/snapin/SnapinNodes.h"

#include "gateway/sink/GatewayNodes.h"

#include "platform/ui/ui_edit.h"
#include "platform/ui/ui_property_sheet.h"
#include "platform/ui/ui_window.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// What differs between the two pages.
struct Direction {
  // Also chooses between the inbound and outbound members of the page data, and is passed on to
  // the smart rules dialog.
  int number; // 0 inbound, 1 outbound
  int combo;
  int extensions;
  int size;
  int smartRules;
  const char *processingNode;
  const char *extensionsNode;
  // The node that Apply writes; the size shown at first was read by the extension through the
  // separate AsRead constants.
  const char *sizeNode;
};

// The values are positional and must follow the order of the fields in Direction.
constexpr Direction kInbound{0,
                             IDC_INBOUND_COMBO,
                             IDC_INBOUND_EXTENSIONS,
                             IDC_INBOUND_SIZE,
                             IDC_INBOUND_SMART,
                             kNodeProcessingInbound,
                             kNodeExtensionsInbound,
                             kNodeMinSizeInbound};
constexpr Direction kOutbound{1,
                              IDC_OUTBOUND_COMBO,
                              IDC_OUTBOUND_EXTENSIONS,
                              IDC_OUTBOUND_SIZE,
                              IDC_OUTBOUND_SMART,
                              kNodeProcessingOutbound,
                              kNodeExtensionsOutbound,
                              kNodeMinSizeOutbound};

// Signs, spaces and decimal points fail as well: "12" passes, "-1" and "1.5" do not. The cast is
// needed because isdigit is undefined for negative char values.
bool isDigits(const std::string &text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// The edit control's own modify flag serves as the page's record of unsaved edits. The user's
// typing sets it, and apply clears it after a successful save.
bool isModified(HWND page, int id) {
  return SendDlgItemMessageA(page, id, EM_GETMODIFY, 0, 0) != FALSE;
}

// Copies the page data into controls. Machine, path and stored processing flag go into hidden
// ones, because the extension pointer comes with WM_INITDIALOG alone and later messages need these
// values.
void initialise(HWND page, const Direction &d, const CPropSheetExtension &data) {
  for (int hidden : {IDC_PAGE_MACHINE, IDC_PAGE_PATH, IDC_PAGE_PROCESSING})
    ShowWindow(GetDlgItem(page, hidden), SW_HIDE);
  int processing = d.number == 0 ? data.m_inboundProcessing : data.m_outboundProcessing;
  char flag[16];
  std::snprintf(flag, sizeof flag, "%d", processing);
  SetItemText(page, IDC_PAGE_PROCESSING, flag);
  SetItemText(page, IDC_PAGE_MACHINE, data.m_machineName);
  SetItemText(page, IDC_PAGE_PATH, data.m_metabasePath);
  HWND combo = GetDlgItem(page, d.combo);
  // "No" must be added before "Yes": the index then equals the processing flag, 0 or 1, which is
  // used for the selection here and compared in apply.
  SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("No"));
  SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Yes"));
  SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(processing), 0);
  SetItemText(page, d.extensions,
              d.number == 0 ? data.m_inboundExtensions : data.m_outboundExtensions);
  SetItemText(page, d.size, d.number == 0 ? data.m_inboundMinSize : data.m_outboundMinSize);
}

// Collects the changed values, saves them in one call and updates the page's own record last. A
// refused size or a failed save returns before that update, so the next Apply compares with the
// old record and tries the same changes again.
LONG_PTR apply(HWND page, const Direction &d) {
  SnapinNodes nodes(ItemText(page, IDC_PAGE_MACHINE), ItemText(page, IDC_PAGE_PATH));
  int saved = std::atoi(ItemText(page, IDC_PAGE_PROCESSING).c_str());
  int chosen = static_cast<int>(SendDlgItemMessageA(page, d.combo, CB_GETCURSEL, 0, 0));
  GatewayChanges changes;
  std::string flag = chosen != 0 ? "1" : "0";
  // Compared with the stored flag and not with a modify mark: switching from No to Yes and back
  // before Apply adds no change.
  if (chosen != saved)
    changes.emplace_back(d.processingNode, flag);
  std::string extensions;
  if (isModified(page, d.extensions)) {
    // ".jpg, *.png" is saved as "jpg,png".
    extensions = CleanExtensionList(ItemText(page, d.extensions));
    changes.emplace_back(d.extensionsNode, extensions);
  }
  std::string size = ItemText(page, d.size);
  // The check applies to an edited size, so the text that was loaded does not block the saving of
  // other settings.
  if (isModified(page, d.size)) {
    if (!isDigits(size)) {
      ShowSnapinMessage(kSizeRefused);
      // The page is marked again so that the sheet keeps offering Apply after the refusal.
      MarkPageChanged(page);
      return PSNRET_INVALID_NOCHANGEPAGE;
    }
    changes.emplace_back(d.sizeNode, size);
  }
  std::string failed;
  if (HRESULT hr = nodes.Save(changes, &failed); FAILED(hr)) {
    ReportSaveFailure(failed, hr);
    MarkPageChanged(page);
    return PSNRET_INVALID_NOCHANGEPAGE;
  }
  // Saved: the page's record of what is stored follows.
  if (chosen != saved)
    SetItemText(page, IDC_PAGE_PROCESSING, flag);
  // The modify flag is still set from before the save, so this is the same case as above. The box
  // now shows the cleaned list that was stored, and clearing the flag keeps the next Apply from
  // writing it again.
  if (isModified(page, d.extensions)) {
    SetItemText(page, d.extensions, extensions);
    SendDlgItemMessageA(page, d.extensions, EM_SETMODIFY, FALSE, 0);
  }
  SendDlgItemMessageA(page, d.size, EM_SETMODIFY, FALSE, 0);
  return PSNRET_NOERROR;
}

// The shared dialog procedure of both pages. It keeps no state of its own: what it needs is in the
// Direction or in the page's controls.
INT_PTR directionPageProc(const Direction &d, HWND hwnd, UINT message, WPARAM wParam,
                          LPARAM lParam) {
  switch (message) {
  case WM_INITDIALOG:
    // Without page data the controls stay as the template made them.
    if (CPropSheetExtension *data = PageDataOf(lParam))
      initialise(hwnd, d, *data);
    return TRUE;
  case WM_COMMAND: {
    int id = LOWORD(wParam);
    int code = HIWORD(wParam);
    if (id == d.combo && code == CBN_SELCHANGE) {
      MarkPageChanged(hwnd);
      return TRUE;
    }
    if (id == d.size && code == EN_CHANGE) {
      if (isModified(hwnd, d.size))
        MarkPageChanged(hwnd);
      return TRUE;
    }
    if (id == d.extensions && code == EN_CHANGE) {
      if (!isModified(hwnd, d.extensions))
        return TRUE; // the page's own text, not the user's
      MarkPageChanged(hwnd);
      // The comma is not a forbidden character, so the list's separators survive the filter while
      // the user types.
      FilterEditText(GetDlgItem(hwnd, d.extensions), ItemText(hwnd, d.extensions),
                     WithoutForbiddenExtensionCharacters);
      return TRUE;
    }
    if (id == d.smartRules) {
      // The dialog saves its own changes on OK, so the page is not marked as changed. The sheet,
      // the page's parent, is what gets disabled meanwhile.
      CInboundSmart dialog(ItemText(hwnd, IDC_PAGE_MACHINE), ItemText(hwnd, IDC_PAGE_PATH),
                           d.number);
      dialog.DoModal(GetParent(hwnd));
      return TRUE;
    }
    return FALSE;
  }
  case WM_NOTIFY: {
    const auto *note = reinterpret_cast<const NMHDR *>(lParam);
    if (note->code == PSN_APPLY)
      return AnswerNotification(hwnd, apply(hwnd, d));
    if (note->code == PSN_HELP) {
      OpenSnapinHelp(note->hwndFrom, kHelpDirectionPage);
      return AnswerNotification(hwnd, 0);
    }
    return FALSE;
  }
  default: return FALSE;
  }
}

} // namespace

// A dialog procedure has no parameter for the direction, so each page gets a thin procedure that
// binds its own table.
INT_PTR InboundPageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return directionPageProc(kInbound, hwnd, message, wParam, lParam);
}

INT_PTR OutboundPageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return directionPageProc(kOutbound, hwnd, message, wParam, lParam);
}
