// platform/mapi/dialogs/address_dialog.h - the address book's dialog, drawn by the window layer
//
// The AddressUserInterface (platform/mapi/address_ui.h) of a program with a user: a
// modal dialog with the request's caption, owned by its owner window. On the left the
// book's entries sorted by name in a list (Name and Type columns) under a name box and
// a "Show:" filter by kind (all entries, mailboxes, distribution lists, public folders,
// outside addresses); on the right the destination wells under the wells' title, each
// with the button of its title that adds to it. A well's button adds the name typed in
// the name box when there is one (kept as typed, to be resolved), else the entries
// picked in the list; a double click on an entry adds it to the focused well; Remove
// takes the picked well entries out. OK first adds a name still in the name box to the
// focused well; with AB_RESOLVE it then resolves every typed name and, for a name that
// fits several entries or none, says so in a message box and stays open with the wells
// as they were. The address book's new-entry dialog is not offered.
// Beneath: the window layer's dialogs, list views and combo boxes (platform/ui).
// Failures: MAPI_E_USER_CANCEL for Cancel, Escape or the close button; MAPI_E_CALL_FAILED
//   when the dialog cannot be made.
#pragma once

#include "platform/mapi/address_ui.h"

namespace platform::mapi {

// The dialog's controls, for tests and for programs that drive it.
inline constexpr int IDC_ADDRESS_NAME = 1001;
inline constexpr int IDC_ADDRESS_SHOW = 1002;
inline constexpr int IDC_ADDRESS_LIST = 1003;
inline constexpr int IDC_ADDRESS_WELLS_TITLE = 1004;
inline constexpr int IDC_ADDRESS_REMOVE = 1005;
inline constexpr int IDC_ADDRESS_WELL_BUTTON = 1010; // + the well's index
inline constexpr int IDC_ADDRESS_WELL = 1020;        // + the well's index

class AddressDialog : public AddressUserInterface {
public:
  HRESULT chooseAddresses(AddressRequest &request) override;
};

// Installs one process-wide AddressDialog as the process's address dialog.
void installAddressDialog();

} // namespace platform::mapi
