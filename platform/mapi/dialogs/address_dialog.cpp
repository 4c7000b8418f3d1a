// platform/mapi/dialogs/address_dialog.cpp - the address book's dialog

#include "platform/mapi/dialogs/address_dialog.h"

#include "platform/base/string_util.h"
#include "platform/mapi/mapi_error.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_window.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace platform::mapi {
namespace {

constexpr char kNamePrompt[] = "&Type name or select from list:";
constexpr char kShowPrompt[] = "&Show:";
constexpr char kRemove[] = "&Remove";
constexpr char kNameColumn[] = "Name";
constexpr char kTypeColumn[] = "Type";
// tell() fills the single %s with the name, so each of these formats must hold exactly one %s and
// no other conversion.
constexpr char kAmbiguous[] =
    "'%s' fits more than one entry of the address book. Type more of the name, or pick the "
    "entry from the list.";
constexpr char kUnknown[] = "'%s' is not in the address book.";
// These continue the header's 1001 to 1005 and must stay below 1010, where the numbered well
// buttons begin.
constexpr int IDC_NAME_PROMPT = 1006;
constexpr int IDC_SHOW_PROMPT = 1007;

// The "Show:" choices; kinds are display types.
enum class Kind { All, Mailboxes, Lists, PublicFolders, Outside };
struct KindChoice {
  Kind kind;
  const char* text;
};
// The order matters: init adds the texts to the combo box in this order and fillBook uses the
// selected position as an index into this table. All comes first because init selects position 0.
constexpr KindChoice kKinds[] = {
    {Kind::All, "All entries"},
    {Kind::Mailboxes, "Mailboxes"},
    {Kind::Lists, "Distribution lists"},
    {Kind::PublicFolders, "Public folders"},
    {Kind::Outside, "Outside addresses"},
};

// Display types not named here count as mailboxes, so the result is never Kind::All.
Kind kindOf(ULONG displayType) {
  switch (displayType) {
  case DT_DISTLIST:
  case DT_PRIVATE_DISTLIST: return Kind::Lists;
  case DT_FORUM: return Kind::PublicFolders;
  case DT_REMOTE_MAILUSER: return Kind::Outside;
  default: return Kind::Mailboxes;
  }
}

const char* kindText(ULONG displayType) {
  switch (kindOf(displayType)) {
  case Kind::Lists: return "Distribution list";
  case Kind::PublicFolders: return "Public folder";
  case Kind::Outside: return "Outside address";
  case Kind::Mailboxes:
  case Kind::All: break;
  }
  return "Mailbox";
}

// The layout, in dialog units: the book on the left, the wells on the right.
constexpr short kBookLeft = 7, kBookWidth = 150, kButtonLeft = 163, kButtonWidth = 40;
constexpr short kWellLeft = 207, kWellWidth = 116, kWellsTop = 17, kWellsBottom = 178;
constexpr short kWellGap = 6;

// Needs at least one well, since the well height is a division by their number; chooseAddresses
// turns an empty request away first.
ui::DialogTemplate dialogTemplate(const AddressRequest& request) {
  ui::DialogTemplate t;
  t.title = request.caption;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
  t.cx = 330;
  t.cy = 225;
  t.items = {
      {IDC_NAME_PROMPT, "Static", kNamePrompt, SS_LEFT, 0, kBookLeft, 7, kBookWidth, 8},
      {IDC_ADDRESS_NAME, "Edit", "", ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0,
       kBookLeft, kWellsTop, kBookWidth, 12},
      {IDC_SHOW_PROMPT, "Static", kShowPrompt, SS_LEFT, 0, kBookLeft, 34, 26, 8},
      {IDC_ADDRESS_SHOW, "ComboBox", "", CBS_DROPDOWNLIST | WS_TABSTOP, 0, kBookLeft + 28, 32,
       kBookWidth - 28, 14},
      {IDC_ADDRESS_LIST, WC_LISTVIEWA, "",
       LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP, 0, kBookLeft,
       48, kBookWidth, kWellsBottom - 48},
      {IDC_ADDRESS_WELLS_TITLE, "Static", request.wellsTitle, SS_LEFT | SS_NOPREFIX, 0,
       kWellLeft, 7, kWellWidth, 8},
  };
  auto wells = static_cast<short>(request.wells.size());
  // The wells share the 161 units between top and bottom, less the gaps. With three wells that is
  // (161 - 12) / 3 = 49, rounded down, giving tops at 17, 72 and 127.
  short height = static_cast<short>((kWellsBottom - kWellsTop - (wells - 1) * kWellGap) / wells);
  for (short i = 0; i < wells; ++i) {
    short top = static_cast<short>(kWellsTop + i * (height + kWellGap));
    // Button and list ids are offsets from 1010 and 1020, so an eleventh well's button would take
    // the id of the first well's list.
    t.items.push_back({IDC_ADDRESS_WELL_BUTTON + i, "Button",
                       request.wells[static_cast<size_t>(i)].title, BS_PUSHBUTTON | WS_TABSTOP, 0,
                       kButtonLeft, top, kButtonWidth, 14});
    t.items.push_back({IDC_ADDRESS_WELL + i, WC_LISTVIEWA, "",
                       LVS_REPORT | LVS_NOCOLUMNHEADER | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP,
                       0, kWellLeft, top, kWellWidth, height});
  }
  t.items.push_back({IDC_ADDRESS_REMOVE, "Button", kRemove, BS_PUSHBUTTON | WS_TABSTOP, 0,
                     kWellLeft, kWellsBottom + 4, 50, 14});
  t.items.push_back({IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 217, 204, 50, 14});
  t.items.push_back({IDCANCEL, "Button", "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 0, 273, 204, 50, 14});
  return t;
}

void addColumn(HWND list, int index, const char* title, int width) {
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
  column.cx = width;
  column.pszText = const_cast<LPSTR>(title);
  column.iSubItem = index;
  SendMessageA(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column));
}

// Appends after the last row and returns the new row's index. `data` is a book index for the
// book's list; the wells pass 0 and don't read it back.
int addRow(HWND list, const std::string& text, LPARAM data) {
  LVITEMA item{};
  item.mask = LVIF_TEXT | LVIF_PARAM;
  item.iItem = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  item.pszText = const_cast<LPSTR>(text.c_str());
  item.lParam = data;
  return static_cast<int>(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}

void setCellText(HWND list, int row, int column, const char* text) {
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = const_cast<LPSTR>(text);
  SendMessageA(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

// Rows picked in a list view, first to last.
std::vector<int> pickedRows(HWND list) {
  std::vector<int> rows;
  // Starting from -1 makes the search include row 0; each later search begins after the row just
  // found, which gives the ascending order removePicked relies on.
  int row = -1;
  while ((row = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row),
                                              LVNI_SELECTED))) >= 0)
    rows.push_back(row);
  return rows;
}

// Gives back the value addRow stored. `row` must exist: 0 is itself a valid book index, so it
// can't signal a miss.
LPARAM rowData(HWND list, int row) {
  LVITEMA item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item));
  return item.lParam;
}

std::string windowText(HWND hwnd) {
  // The extra character is room for the terminating null; the resize then cuts the string to the
  // count actually copied, which is 0 for an empty box.
  std::string text(static_cast<size_t>(GetWindowTextLengthA(hwnd)) + 1, '\0');
  text.resize(static_cast<size_t>(GetWindowTextA(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Strips spaces and tabs at both ends. For "  Ann " the first kept index is 2 and the last is 4,
// so 3 characters are taken; a blank text gives an empty string, which addTypedName treats as
// nothing typed.
std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos)
    return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Carries the state of one run of the dialog. The wells in request_ are the truth and the list
// views only mirror them, row n showing entry n, so a change goes to the vector first and fillWell
// then redraws. The request is held by reference and must outlive this object.
class DialogState {
public:
  // Sorts indexes and leaves the book in place, so an index stored in a row stays valid. A book of
  // Zed, amy, Bob gives the order 1, 2, 0; names equal but for case keep their book order.
  explicit DialogState(AddressRequest& request) : request_(request) {
    order_.resize(request.book.size());
    std::iota(order_.begin(), order_.end(), size_t{0});
    std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
      return toLowerAscii(request.book[a].displayName) < toLowerAscii(request.book[b].displayName);
    });
  }

  void init(HWND dialog) {
    // Set first, because fillBook and well() look their controls up through it.
    dialog_ = dialog;
    HWND list = GetDlgItem(dialog, IDC_ADDRESS_LIST);
    addColumn(list, 0, kNameColumn, 160);
    addColumn(list, 1, kTypeColumn, 100);
    HWND show = GetDlgItem(dialog, IDC_ADDRESS_SHOW);
    for (const KindChoice& choice : kKinds)
      SendMessageA(show, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(choice.text));
    SendMessageA(show, CB_SETCURSEL, 0, 0);
    // Selecting an item by message sends no CBN_SELCHANGE, so the first fill has to be asked for
    // here.
    fillBook();
    for (size_t i = 0; i < request_.wells.size(); ++i) {
      addColumn(well(i), 0, kNameColumn, 200);
      fillWell(i);
    }
  }

  void fillBook() {
    HWND list = GetDlgItem(dialog_, IDC_ADDRESS_LIST);
    SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
    auto shown = static_cast<size_t>(SendDlgItemMessageA(dialog_, IDC_ADDRESS_SHOW, CB_GETCURSEL, 0, 0));
    // With no selection CB_GETCURSEL returns -1, which becomes a huge size_t, fails the range test
    // and shows all entries.
    Kind kind = shown < std::size(kKinds) ? kKinds[shown].kind : Kind::All;
    for (size_t index : order_) {
      const AddressEntry& entry = request_.book[index];
      if (kind != Kind::All && kindOf(entry.displayType) != kind)
        continue;
      // Sorting and filtering make the row number differ from the book index, so the row carries
      // the index itself.
      int row = addRow(list, entry.displayName, static_cast<LPARAM>(index));
      setCellText(list, row, 1, kindText(entry.displayType));
    }
  }

  void fillWell(size_t i) {
    SendMessageA(well(i), LVM_DELETEALLITEMS, 0, 0);
    for (const AddressEntry& entry : request_.wells[i].entries)
      addRow(well(i), entry.displayName, 0);
  }

  // The well's button: the typed name, else the picked entries.
  void addTo(size_t i) {
    // A typed name wins: the entries picked in the list are then left alone for this click.
    if (addTypedName(i))
      return;
    HWND list = GetDlgItem(dialog_, IDC_ADDRESS_LIST);
    // Entries are copied without a check for duplicates, so adding the same one twice lists it
    // twice.
    for (int row : pickedRows(list))
      request_.wells[i].entries.push_back(request_.book[static_cast<size_t>(rowData(list, row))]);
    fillWell(i);
  }

  void addEntryAt(int row) {
    HWND list = GetDlgItem(dialog_, IDC_ADDRESS_LIST);
    // A double click that hits no row reports -1.
    if (row < 0)
      return;
    request_.wells[request_.focusWell].entries.push_back(
        request_.book[static_cast<size_t>(rowData(list, row))]);
    fillWell(request_.focusWell);
  }

  void removePicked() {
    for (size_t i = 0; i < request_.wells.size(); ++i) {
      std::vector<int> rows = pickedRows(well(i));
      auto& entries = request_.wells[i].entries;
      // Erases from the last row back so the remaining row numbers stay right: with rows 1 and 3
      // picked out of A B C D E, D goes first, then B, leaving A C E.
      for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        if (static_cast<size_t>(*row) < entries.size())
          entries.erase(entries.begin() + *row);
      fillWell(i);
    }
  }

  // OK: nothing typed is lost; with AB_RESOLVE every typed name must fit one entry.
  bool finish() {
    addTypedName(request_.focusWell);
    if (!request_.resolveNames || !request_.resolve)
      return true;
    // Resolves into a copy, so when a later name fails, the names already resolved don't reach the
    // wells on show.
    std::vector<AddressWell> resolved = request_.wells;
    for (AddressWell& w : resolved)
      for (AddressEntry& entry : w.entries) {
        // Entries that already have an id are kept as they are; addTypedName leaves the id empty,
        // which marks a name still to be resolved.
        if (!entry.entryId.empty())
          continue;
        AddressEntry found;
        HRESULT hr = request_.resolve(entry.displayName, &found);
        if (FAILED(hr)) {
          // Stops at the first name that fails, so each OK reports at most one. Failures other
          // than an ambiguous name get the "not in the address book" text.
          tell(hr == MAPI_E_AMBIGUOUS_RECIP ? kAmbiguous : kUnknown, entry.displayName);
          return false;
        }
        entry = found;
      }
    request_.wells = std::move(resolved);
    return true;
  }

private:
  HWND well(size_t i) const { return GetDlgItem(dialog_, IDC_ADDRESS_WELL + static_cast<int>(i)); }

  bool addTypedName(size_t i) {
    HWND box = GetDlgItem(dialog_, IDC_ADDRESS_NAME);
    std::string name = trimmed(windowText(box));
    if (name.empty())
      return false;
    AddressEntry typed;
    typed.displayName = name;
    request_.wells[i].entries.push_back(std::move(typed));
    // Emptied so that the next well button or OK doesn't add the same name again.
    SetWindowTextA(box, "");
    fillWell(i);
    return true;
  }

  void tell(const char* format, const std::string& name) {
    // The format's length counts the two characters of %s, which the name replaces, so the buffer
    // holds the whole text and its null with two bytes to spare.
    std::vector<char> text(std::char_traits<char>::length(format) + name.size() + 1);
    std::snprintf(text.data(), text.size(), format, name.c_str());
    MessageBoxA(dialog_, text.data(), request_.caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
  }

  AddressRequest& request_;
  std::vector<size_t> order_; // book indexes by name
  HWND dialog_ = nullptr;
};

INT_PTR dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null until WM_INITDIALOG has stored it; messages can arrive before that, hence the checks
  // below.
  auto* state = reinterpret_cast<DialogState*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  switch (message) {
  case WM_INITDIALOG:
    // Stored before init runs, so that notifications sent while the controls are being filled find
    // the state.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, lParam);
    reinterpret_cast<DialogState*>(lParam)->init(hwnd);
    return TRUE;
  case WM_COMMAND: {
    if (!state)
      return FALSE;
    int id = LOWORD(wParam);
    if (id == IDC_ADDRESS_SHOW && HIWORD(wParam) == CBN_SELCHANGE) {
      state->fillBook();
      return TRUE;
    }
    if (id >= IDC_ADDRESS_WELL_BUTTON &&
        id < IDC_ADDRESS_WELL_BUTTON + static_cast<int>(kMaxDestinationWells)) {
      // The id range covers the most wells allowed, but only this request's wells have buttons;
      // the lookup keeps the index within request_.wells.
      if (GetDlgItem(hwnd, id))
        state->addTo(static_cast<size_t>(id - IDC_ADDRESS_WELL_BUTTON));
      return TRUE;
    }
    switch (id) {
    case IDC_ADDRESS_REMOVE: state->removePicked(); return TRUE;
    case IDOK:
      // When finish answers false the dialog stays open for the user to correct the name.
      if (state->finish())
        EndDialog(hwnd, IDOK);
      return TRUE;
    case IDCANCEL: EndDialog(hwnd, IDCANCEL); return TRUE;
    default: return FALSE;
    }
  }
  case WM_NOTIFY: {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    // The code is checked before the cast below, because lParam points to an NMITEMACTIVATE only
    // for some notifications.
    if (state && header->idFrom == static_cast<UINT_PTR>(IDC_ADDRESS_LIST) && header->code == NM_DBLCLK) {
      state->addEntryAt(reinterpret_cast<const NMITEMACTIVATE*>(lParam)->iItem);
      return TRUE;
    }
    return FALSE;
  }
  default: return FALSE;
  }
}

} // namespace

HRESULT AddressDialog::chooseAddresses(AddressRequest& request) {
  if (request.wells.empty())
    return MAPI_E_INVALID_PARAMETER;
  // Brings a focus index past the end back to the last well: 7 with three wells becomes 2. The
  // empty check above keeps size() - 1 from wrapping round.
  request.focusWell = std::min<ULONG>(request.focusWell, static_cast<ULONG>(request.wells.size() - 1));
  // The dialog edits this copy, and only OK moves its wells back, so Cancel or a failure leaves
  // the caller's wells untouched.
  AddressRequest working = request;
  DialogState state(working);
  ui::DialogTemplate t = dialogTemplate(working);
  // Modal: it returns only after the dialog has ended, so `state` and `working` can live on this
  // stack frame.
  INT_PTR result = DialogBoxIndirectParamA(nullptr, &t, request.owner, dialogProc,
                                           reinterpret_cast<LPARAM>(&state));
  if (result == IDOK) {
    request.wells = std::move(working.wells);
    return S_OK;
  }
  return result == IDCANCEL ? MAPI_E_USER_CANCEL : MAPI_E_CALL_FAILED;
}

void installAddressDialog() {
  // Static because the pointer handed over is used after this function returns; a repeated call
  // installs the same object.
  static AddressDialog dialog;
  setAddressUserInterface(&dialog);
}

} // namespace platform::mapi
