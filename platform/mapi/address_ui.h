// platform/mapi/address_ui.h - IAddrBook::Address: its parameters and the user interface that answers it
//
// IAddrBook::Address shows the address book to the user, who picks entries into one or
// more destination wells (each with its title on the button that adds to it and the
// recipient type its entries get), and answers the wells' contents in *lppAdrList:
// the old list is freed and a new one made, one entry per well entry in well order
// with PR_DISPLAY_NAME and PR_RECIPIENT_TYPE, and for an entry of the book also
// PR_ENTRYID, PR_ADDRTYPE, PR_EMAIL_ADDRESS and PR_DISPLAY_TYPE. A name the user typed
// comes back with its display name alone (ResolveName resolves it) unless AB_RESOLVE
// asked the dialog to resolve it first. The entries of the list given in go into the
// well of their recipient type (else the first) before the dialog shows.
// Windows rules kept: only DIALOG_MODAL is offered; *lpulUIParam is the owner window;
// cancelling answers MAPI_E_USER_CANCEL with the list left as it was.
// The dialog itself is drawn by the AddressUserInterface a program with a user
// installs (platform/mapi/dialogs); the address book gives it the entries and resolves
// names for it.
// Failures: MAPI_E_NO_SUPPORT without DIALOG_MODAL, or where nobody can answer (no
//   interface installed, or the calling thread marked as having no user);
//   MAPI_E_INVALID_PARAMETER for a missing list pointer, no wells or more than
//   kMaxDestinationWells, or a well without a title; MAPI_E_BAD_CHARWIDTH for
//   MAPI_UNICODE texts; the directory's error when the entries cannot be listed.
#pragma once

#include "platform/mapi/mapi_defs.h"
#include "platform/base/types.h"

#include <functional>
#include <string>
#include <vector>

// ADRPARM.ulFlags.
#define DIALOG_MODAL 0x00000001u
#define DIALOG_SDI 0x00000002u
#define ADDRESS_ONE 0x00000004u
#define AB_SELECTONLY 0x00000010u
#define AB_RESOLVE 0x00000020u

// What IAddrBook::Address shows (its lpAdrParms).
struct ADRPARM {
  ULONG cbABContEntryID;
  LPENTRYID lpABContEntryID; // the container shown first (only the global list here)
  ULONG ulFlags;
  LPVOID lpReserved;
  ULONG ulHelpContext;
  LPSTR lpszHelpFileName;
  LPVOID lpfnABSDI;
  LPVOID lpfnDismiss;
  LPVOID lpvDismissContext;
  LPSTR lpszCaption;
  LPSTR lpszNewEntryTitle;
  LPSTR lpszDestWellsTitle;
  ULONG cDestFields;
  ULONG nDestFieldFocus;
  LPSTR *lppszDestTitles; // cDestFields button titles
  ULONG *lpulDestComps;   // cDestFields recipient types (MAPI_TO...), or null: MAPI_TO
  LPVOID lpContRestriction;
  LPVOID lpHierRestriction;
};
using LPADRPARM = ADRPARM *;

namespace platform::mapi {

inline constexpr ULONG kMaxDestinationWells = 3;

// One entry of the book or of a well. A typed name not yet resolved has no entry id.
struct AddressEntry {
  std::string displayName;
  std::string entryId; // bytes
  std::string addressType;
  std::string address;
  ULONG displayType = 0; // DT_MAILUSER, DT_DISTLIST, ...
};

struct AddressWell {
  std::string title;
  ULONG recipientType = 1; // MAPI_TO
  std::vector<AddressEntry> entries;
};

// Resolving one typed name: S_OK with the entry, MAPI_E_AMBIGUOUS_RECIP, MAPI_E_NOT_FOUND.
using AddressResolver = std::function<HRESULT(const std::string &name, AddressEntry *out)>;

struct AddressRequest {
  HWND owner = nullptr;
  std::string caption;
  std::string newEntryTitle;
  std::string wellsTitle;
  ULONG focusWell = 0;
  bool resolveNames = false; // AB_RESOLVE: typed names are resolved before the dialog ends
  std::vector<AddressEntry> book; // the container's entries, in the book's order
  std::vector<AddressWell> wells; // with the entries given in
  AddressResolver resolve;
};

// What draws the address dialog for a user. Implementations must be thread-safe.
class AddressUserInterface {
public:
  virtual ~AddressUserInterface() = default;
  // Shows the dialog modally; S_OK with `request.wells` holding the choice, or
  // MAPI_E_USER_CANCEL (the wells then mean nothing).
  virtual HRESULT chooseAddresses(AddressRequest &request) = 0;
};

// Installs the process's address dialog (nullptr: none). The caller keeps it alive
// while installed. Thread-safe.
void setAddressUserInterface(AddressUserInterface *userInterface);
AddressUserInterface *addressUserInterface();

} // namespace platform::mapi
