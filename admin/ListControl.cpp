// admin/ListControl.cpp - report lists with a column layout kept in the profile

#include "admin/ListControl.h"

#include "admin/ListLayoutDial.h"

#include "common/ExecutionTrace.h"

#include "platform/ui/ui_gdi.h"
#include "platform/ui/ui_image_list.h"
#include "platform/ui/ui_window.h"
#include "platform/win/app.h"

#include <algorithm>
#include <cstdio>

namespace {

// Builds the numbered profile names: "Width%d" with 2 gives Width2. Load and Save both use it, so
// the names they read and write agree.
std::string valueName(const char* format, int n) {
  char name[32];
  std::snprintf(name, sizeof name, format, n);
  return name;
}

LRESULT send(HWND list, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessageA(list, message, wParam, lParam);
}

// The profile's alignment, as a list-view column takes it.
short clampAlignment(int alignment) {
  // Anything but right or center becomes left. That covers the 10 Load uses when the profile has
  // no alignment.
  return static_cast<short>(alignment == LVCFMT_RIGHT || alignment == LVCFMT_CENTER ? alignment
                                                                                   : LVCFMT_LEFT);
}

// What compareLines needs to know, passed through the list view's single sort parameter. It lives
// on Sort's stack, which is enough because the sort finishes before SendMessage returns.
struct SortCall {
  ListControl* list;
  int columnId;
  bool descending;
};

// The two values are the lParam data of the items, not line numbers, so OnCompareItems must be
// able to compare rows from that data alone.
int compareLines(LPARAM first, LPARAM second, LPARAM parameter) {
  auto* call = reinterpret_cast<SortCall*>(parameter);
  int order = call->list->OnCompareItems(first, second, call->columnId);
  return call->descending ? -order : order;
}

} // namespace

void ListControl::Attach(HWND list) { m_hWnd = list; }

void ListControl::Load(const char* section, const ListColumnDefault* defaults, int count) {
  m_columns.clear();
  // The index counts into the old columns, so it means nothing once they are replaced.
  m_sortIndex = -1;
  CWinApp* app = AfxGetApp();
  if (section && app) {
    // Columns are read from number 0 up to the first missing or negative Id, so a gap ends the
    // layout. A column whose other values are missing still loads, with width 10 and title A.
    for (int i = 0;; ++i) {
      int id = static_cast<int>(app->GetProfileIntA(section, valueName("Id%d", i).c_str(), -1));
      if (id < 0)
        break;
      int width = static_cast<int>(app->GetProfileIntA(section, valueName("Width%d", i).c_str(), 10));
      int align = static_cast<int>(app->GetProfileIntA(section, valueName("Align%d", i).c_str(), 10));
      std::string title = app->GetProfileStringA(section, valueName("Title%d", i).c_str(), "A");
      m_columns.push_back(std::make_unique<ListColumn>(id, width, clampAlignment(align), title));
    }
  }
  // The defaults apply only if the profile gave no column at all; they are never mixed with stored
  // ones. Nothing is shown until RebuildColumns and SetData are called.
  if (!m_columns.empty())
    return;
  Trace(2, "LC:Load empty section - apply defaults %d", count);
  for (int i = 0; i < count; ++i)
    m_columns.push_back(std::make_unique<ListColumn>(defaults[i].id, defaults[i].width,
                                                     defaults[i].alignment, defaults[i].title));
}

void ListControl::ReadWidths() {
  if (!m_hWnd)
    return;
  for (size_t i = 0; i < m_columns.size(); ++i) {
    LRESULT width = send(m_hWnd, LVM_GETCOLUMNWIDTH, i, 0);
    // A zero answer, from a failed call or a column dragged shut, keeps the width known before.
    if (width > 0)
      m_columns[i]->m_width = static_cast<short>(width);
  }
}

void ListControl::Save(const char* section) {
  CWinApp* app = AfxGetApp();
  if (!app || !section)
    return;
  // The user may have dragged the headers since the layout was loaded, so the widths on screen are
  // fetched first.
  ReadWidths();
  int i = 0;
  for (const auto& column : m_columns) {
    app->WriteProfileInt(section, valueName("Id%d", i).c_str(), column->m_id);
    app->WriteProfileInt(section, valueName("Width%d", i).c_str(), column->m_width);
    app->WriteProfileInt(section, valueName("Align%d", i).c_str(), column->m_alignment);
    app->WriteProfileString(section, valueName("Title%d", i).c_str(), column->m_title.c_str());
    ++i;
  }
  // A null value deletes the entry, which marks the end for Load. If five columns were stored and
  // three are saved now, Id3 goes and Load stops there, although the values numbered 4 are still
  // in the profile.
  app->WriteProfileString(section, valueName("Id%d", i).c_str(), nullptr);
}

void ListControl::RebuildColumns() {
  if (!m_hWnd)
    return;
  // The rows go too, so a caller that wants them back must call SetData afterwards, as EditLayout
  // does.
  send(m_hWnd, LVM_DELETEALLITEMS, 0, 0);
  // Column 0 is deleted until the control refuses, which happens when none is left.
  while (send(m_hWnd, LVM_DELETECOLUMN, 0, 0))
    ;
  int i = 0;
  for (const auto& column : m_columns) {
    LVCOLUMNA lvc{};
    lvc.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    lvc.fmt = column->m_alignment;
    lvc.cx = column->m_width;
    lvc.pszText = const_cast<char*>(column->m_title.c_str());
    lvc.iSubItem = i;
    send(m_hWnd, LVM_INSERTCOLUMNA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&lvc));
    ++i;
  }
}

void ListControl::FillLine(int row, int line, bool insert) {
  for (size_t c = 0; c < m_columns.size(); ++c) {
    std::string text;
    int image = 0;
    LPARAM data = 0;
    // The id tells the derived class which field is wanted, whatever position the column has been
    // moved to. A refusal ends the line, leaving later columns as they are.
    if (!OnGetData(row, m_columns[c]->m_id, text, image, data))
      return;
    LVITEMA item{};
    item.iItem = line;
    item.iSubItem = static_cast<int>(c);
    item.pszText = text.data();
    // The first column is the item itself, and it alone carries the image and the data used for
    // sorting and selection. It must be inserted before the other columns can be set as its
    // sub-items.
    if (c == 0) {
      item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
      item.iImage = image;
      item.lParam = data;
      if (insert) {
        if (send(m_hWnd, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)) < 0)
          Trace(1, "+++ LC:SetData InsertItem failed!");
        continue;
      }
    } else {
      item.mask = LVIF_TEXT;
    }
    if (!send(m_hWnd, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item)))
      Trace(1, insert ? "+++ LC:SetData SetItem failed for column %d!"
                      : "+++ LC:ReplaceRow SetItem failed for column %d!",
            static_cast<int>(c));
  }
}

void ListControl::SetData() {
  if (!m_hWnd || m_columns.empty())
    return;
  send(m_hWnd, LVM_DELETEALLITEMS, 0, 0);
  // There is no row count: rows are asked for until OnGetData refuses one, so an override must
  // return false past its last row. The first column is fetched here as a test and once more in
  // FillLine. Rows appear in source order; sorting is a separate call.
  for (int row = 0;; ++row) {
    std::string text;
    int image = 0;
    LPARAM data = 0;
    // The first column says whether there is a row at all.
    if (!OnGetData(row, m_columns[0]->m_id, text, image, data))
      return;
    FillLine(row, row, true);
  }
}

// The row is the number OnGetData understands and the line is the place on screen; after a sort
// the two differ.
void ListControl::ReplaceRow(int row, int line) {
  if (m_hWnd)
    FillLine(row, line, false);
}

int ListControl::GetSortColumn() const {
  // Gives the column's id, not its position, or -1 when no column is chosen or the index no longer
  // fits the layout.
  return m_sortIndex >= 0 && m_sortIndex < static_cast<int>(m_columns.size())
             ? m_columns[static_cast<size_t>(m_sortIndex)]->m_id
             : -1;
}

void ListControl::SetSortColumn(int id, int order) {
  // Only records the choice; the lines move when Sort is called.
  m_sortOrder = order;
  for (size_t i = 0; i < m_columns.size(); ++i)
    if (m_columns[i]->m_id == id)
      m_sortIndex = static_cast<int>(i);
}

void ListControl::Sort() {
  int id = GetSortColumn();
  if (!m_hWnd || id < 0)
    return;
  // An order of 1 means descending, and other values ascending.
  SortCall call{this, id, m_sortOrder == 1};
  send(m_hWnd, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&call),
       reinterpret_cast<LPARAM>(static_cast<PFNLVCOMPARE>(compareLines)));
}

LPARAM ListControl::ItemData(int line) const {
  // The structure starts zeroed, so a line that does not exist gives 0.
  LVITEMA item{};
  item.mask = LVIF_PARAM;
  item.iItem = line;
  send(m_hWnd, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item));
  return item.lParam;
}

std::vector<LPARAM> ListControl::SelectedData() const {
  std::vector<LPARAM> data;
  if (!m_hWnd)
    return data;
  for (int line = static_cast<int>(send(m_hWnd, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
       line >= 0;
       line = static_cast<int>(send(m_hWnd, LVM_GETNEXTITEM, static_cast<WPARAM>(line), LVNI_SELECTED)))
    data.push_back(ItemData(line));
  return data;
}

void ListControl::OnColumnClick(int index) {
  if (index < 0 || index >= static_cast<int>(m_columns.size()))
    return;
  // A second click on the same column flips the order between 0 and 1; a different column starts
  // ascending.
  if (index == m_sortIndex) {
    m_sortOrder = m_sortOrder ? 0 : 1;
  } else {
    m_sortIndex = index;
    m_sortOrder = 0;
  }
  int first = static_cast<int>(send(m_hWnd, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  // Sorting moves the lines, so the first selected one is remembered by its data and looked up
  // again afterwards to scroll it into view. The first line with equal data is taken, so this
  // works best when the data differs from row to row.
  LPARAM kept = first >= 0 ? ItemData(first) : 0;
  Sort();
  if (first < 0)
    return;
  int count = static_cast<int>(send(m_hWnd, LVM_GETITEMCOUNT, 0, 0));
  for (int line = 0; line < count; ++line)
    if (ItemData(line) == kept) {
      send(m_hWnd, LVM_ENSUREVISIBLE, static_cast<WPARAM>(line), FALSE);
      return;
    }
}

BOOL ListControl::OnNotify(NMHDR* header, LRESULT* result) {
  // Notifications from other controls are left to the caller, and the result is written only for
  // those handled here.
  if (!header || header->hwndFrom != m_hWnd)
    return FALSE;
  auto* view = reinterpret_cast<NMLISTVIEW*>(header);
  switch (header->code) {
  case LVN_COLUMNCLICK: OnColumnClick(view->iSubItem); break;
  case NM_DBLCLK: OnItemActivate(view->iItem); break;
  default: return FALSE;
  }
  *result = 0;
  return TRUE;
}

bool ListControl::EditLayout(HWND parent, const ListColumnDefault* defaults, int count,
                             int helpTopic) {
  // Gives the dialog the widths as the user last dragged them, not as they were loaded.
  ReadWidths();
  ListLayoutDial dialog(m_columns, defaults, count, helpTopic);
  if (dialog.DoModal(parent) != IDOK)
    return false;
  // Reached only on OK, so Cancel changes nothing but the refreshed widths. The sort choice is
  // dropped because it was a position in the old layout, and the rows return in source order.
  m_columns = dialog.TakeColumns();
  m_sortIndex = -1;
  RebuildColumns();
  SetData();
  return true;
}

// With no override, SetData stops at the first row and the list stays empty.
bool ListControl::OnGetData(int, int, std::string&, int&, LPARAM&) {
  Trace(1, "++++ LC:OnGetData not supplied !");
  return false;
}

int ListControl::OnCompareItems(LPARAM, LPARAM, int) {
  Trace(1, "+++ LC:OnCompareItems not supplied !");
  return -1;
}

void ListControl::OnContextPoint(int, int) {}
// Called from OnNotify with the line double-clicked, which is -1 when the click missed the items,
// so an override must check for that.
void ListControl::OnItemActivate(int) {}

std::vector<LineCell> LayOutLine(const RECT& line, const std::vector<std::pair<int, int>>& columns,
                                 const std::vector<std::string>& texts, int imageWidth,
                                 const std::function<int(const std::string&)>& extent) {
  std::vector<LineCell> cells;
  int before = 0; // the widths of the columns to the left
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto [fmt, width] = columns[i];
    // Cells keep 4 pixels free on each side, and the first also makes room for the image. With the
    // line at 0, widths 100 and 50 and an image of 16, the first cell runs from 20 to 96 and the
    // second from 104 to 146.
    LONG plainLeft = line.left + before + 4;
    LineCell cell{};
    cell.rect.left = plainLeft + (i == 0 ? imageWidth : 0);
    cell.rect.right = std::max<LONG>(line.left + before + width - 4, plainLeft);
    cell.rect.top = line.top + 1;
    cell.rect.bottom = line.bottom;
    // Added before the test below, so a column that is skipped still takes its space and those
    // after it keep their places.
    before += width;
    // Drops columns too narrow for any text or starting beyond the line. A first column 6 wide has
    // its right edge raised to 4, equal to its left, and gets no cell.
    if (cell.rect.right <= cell.rect.left || cell.rect.left >= line.right)
      continue;
    cell.text = i < texts.size() ? texts[i] : std::string();
    int room = static_cast<int>(cell.rect.right - cell.rect.left);
    if (extent(cell.text) > room) {
      // Shortened text is drawn from the left whatever the column's alignment, so its beginning
      // stays in view.
      cell.text = FitTextToWidth(cell.text, extent, room);
      cell.format = DT_LEFT;
    } else {
      cell.format = (fmt & 0x3) == LVCFMT_RIGHT ? DT_RIGHT : (fmt & 0x3) == LVCFMT_CENTER ? DT_CENTER : DT_LEFT;
    }
    cells.push_back(std::move(cell));
  }
  return cells;
}

BOOL SelectLineListControl::MeasureItem(MEASUREITEMSTRUCT* measure) const {
  // The measure message names the control by id and has no window handle, so the id is compared.
  if (!measure || !m_hWnd || measure->CtlID != static_cast<UINT>(GetDlgCtrlID(m_hWnd)))
    return FALSE;
  measure->itemHeight = kLineHeight;
  return TRUE;
}

BOOL SelectLineListControl::DrawItem(const DRAWITEMSTRUCT* draw) {
  if (!draw || !m_hWnd || draw->hwndItem != m_hWnd)
    return FALSE;
  HDC dc = draw->hDC;
  RECT line = draw->rcItem;
  FillRect(dc, &line, GetSysColorBrush(IsWindowEnabled(m_hWnd) ? COLOR_WINDOW : COLOR_BTNFACE));

  auto row = static_cast<int>(draw->itemID);
  int imageWidth = 0;
  auto images = reinterpret_cast<HIMAGELIST>(send(m_hWnd, LVM_GETIMAGELIST, LVSIL_SMALL, 0));
  if (images) {
    int cy = 0;
    ImageList_GetIconSize(images, &imageWidth, &cy);
    LVITEMA item{};
    item.mask = LVIF_IMAGE;
    item.iItem = row;
    if (send(m_hWnd, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)) && item.iImage >= 0)
      ImageList_Draw(images, item.iImage, dc, line.left, line.top, ILD_TRANSPARENT);
  }
  // The highlight and the focus frame start after the image, so the icon keeps its own colors on a
  // selected line.
  RECT afterImage = line;
  afterImage.left += imageWidth;
  bool selected = draw->itemState & ODS_SELECTED;
  if (selected)
    FillRect(dc, &afterImage, GetSysColorBrush(COLOR_HIGHLIGHT));
  COLORREF oldText = SetTextColor(dc, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
  int oldMode = SetBkMode(dc, TRANSPARENT);

  std::vector<std::pair<int, int>> columns;
  std::vector<std::string> texts;
  // The columns are read back from the control until it refuses one, so drawing follows the widths
  // and order on screen, not the stored layout.
  for (int i = 0;; ++i) {
    LVCOLUMNA column{};
    column.mask = LVCF_FMT | LVCF_WIDTH;
    if (!send(m_hWnd, LVM_GETCOLUMNA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column)))
      break;
    columns.emplace_back(column.fmt, column.cx);
    char text[260] = {};
    LVITEMA item{};
    item.iSubItem = i;
    item.pszText = text;
    item.cchTextMax = sizeof text;
    send(m_hWnd, LVM_GETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    texts.emplace_back(text);
  }
  // Measures in the same device context the text is drawn in, so the font matches and the
  // shortened text fits as computed.
  auto extent = [dc](const std::string& text) {
    SIZE size{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return static_cast<int>(size.cx);
  };
  for (LineCell& cell : LayOutLine(line, columns, texts, imageWidth, extent))
    DrawTextA(dc, cell.text.c_str(), static_cast<int>(cell.text.size()), &cell.rect,
              cell.format | DT_SINGLELINE | DT_NOPREFIX);

  // The device context belongs to the control, so its mode and color are put back.
  SetBkMode(dc, oldMode);
  SetTextColor(dc, oldText);
  if (draw->itemState & ODS_FOCUS)
    DrawFocusRect(dc, &afterImage);
  return TRUE;
}

std::string FitTextToWidth(const std::string& text,
                           const std::function<int(const std::string&)>& extent, int width) {
  int full = extent(text);
  if (full <= width)
    return text;
  // Starts at one and a half times the proportional length, so the loop need not try every length.
  // For 40 characters 200 wide and a width of 100 this gives 30; if each character and dot is 5
  // wide, the loop stops at 17 characters plus the dots. The long long product avoids overflow.
  long long start = full > 0 ? static_cast<long long>(text.size()) * width * 3 / (full * 2LL) : 0;
  // Never more characters than the text has.
  long long n = std::min<long long>(start, static_cast<long long>(text.size()));
  std::string candidate;
  for (; n > 0; --n) {
    candidate = text.substr(0, static_cast<size_t>(n)) + "...";
    if (extent(candidate) <= width)
      return candidate;
  }
  // Reached when even one character with the dots is too wide; that last try is returned all the
  // same, so callers must expect a result wider than asked. If the start was 0, it is empty.
  return candidate;
}
