// admin/ListControl.h - report lists with a column layout the admin arranges and the profile keeps
//
// `ListControl` drives one report-style list view of a page: its columns come from a
// column model (`ListColumn`s, owned here) that is loaded from and saved to a section of
// the application profile ("Id%d", "Width%d", "Align%d", "Title%d"; a missing or negative
// Id ends the layout, and a profile without any gives the owner's default table). The
// owner gives the cells (`OnGetData`) and the order of two lines (`OnCompareItems`); a
// header click sorts by that column, a second click on it reverses the order, and the
// line that was selected stays selected and in view. The page forwards the list's
// notifications to `OnNotify`.
// `SelectLineListControl` draws its lines itself (the list is owner-drawn, 15 pixels a
// line): the whole line in the highlight colour when selected, each cell's text
// shortened by `FitTextToWidth` to "first characters..." when it is too wide for the
// cell. The page forwards the list's WM_DRAWITEM and WM_MEASUREITEM to it.
// Failures: a line or cell that cannot be set is traced ("+++ LC:...") and skipped.
#pragma once

#include "platform/ui/ui_list_view.h"
#include "platform/ui/ui_owner_draw.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ListColumn {
public:
  ListColumn() = default;
  ListColumn(int id, int width, int alignment, std::string title)
      : m_id(id), m_title(std::move(title)), m_width(static_cast<short>(width)),
        m_alignment(static_cast<short>(alignment)) {}
  ListColumn(const ListColumn&) = default;
  ListColumn& operator=(const ListColumn&) = default;

  int m_id = 0;
  std::string m_title;
  short m_width = 20;
  short m_alignment = LVCFMT_LEFT; // 0 left, 1 right, 2 centre
};

// One entry of an owner's default columns.
struct ListColumnDefault {
  short id;
  const char* title;
  short width;
  short alignment;
};

using ListColumns = std::vector<std::unique_ptr<ListColumn>>;

class ListControl {
public:
  ListControl() = default;
  ListControl(const ListControl&) = delete;
  ListControl& operator=(const ListControl&) = delete;
  virtual ~ListControl() = default;

  // The list view the control drives (a control of the owner's dialog).
  virtual void Attach(HWND list);
  HWND GetSafeHwnd() const { return m_hWnd; }

  // The model from the profile section (none: the defaults), else the default table.
  void Load(const char* section, const ListColumnDefault* defaults, int count);
  // The model with the widths the admin gave the columns; the value after the last
  // column's Id is removed, so that a shorter layout ends there.
  void Save(const char* section);
  // The list's columns made again from the model (its lines go).
  void RebuildColumns();
  // The lines made again from OnGetData, row by row, until it answers false.
  void SetData();
  // Line `line` filled again from OnGetData's row `row`.
  void ReplaceRow(int row, int line);

  int GetSortColumn() const;
  int GetSortOrder() const { return m_sortOrder; }
  void SetSortColumn(int id, int order);
  void Sort();

  // Runs the layout dialog over `parent`; after OK the model is the admin's and the
  // columns and lines are made again. `helpTopic` -1: Help does nothing.
  bool EditLayout(HWND parent, const ListColumnDefault* defaults, int count, int helpTopic);

  // The list's notifications (column click, double click, right click): TRUE handled.
  BOOL OnNotify(NMHDR* header, LRESULT* result);

  const ListColumns& Columns() const { return m_columns; }
  // The selected lines' item data, in line order.
  std::vector<LPARAM> SelectedData() const;
  LPARAM ItemData(int line) const;

  // ---- The owner's part
  // The cell of `row` in column `columnId`: its text, image and (first column) item data.
  virtual bool OnGetData(int row, int columnId, std::string& text, int& image, LPARAM& data);
  // Negative, 0 or positive as `first` sorts before, with or after `second`.
  virtual int OnCompareItems(LPARAM first, LPARAM second, int columnId);
  virtual void OnContextPoint(int x, int y);
  virtual void OnItemActivate(int item);

protected:
  void ReadWidths();

  HWND m_hWnd = nullptr;
  ListColumns m_columns;
  int m_sortIndex = -1;
  int m_sortOrder = 0; // 0 ascending, 1 descending

private:
  void FillLine(int row, int line, bool insert);
  void OnColumnClick(int index);
};

// One cell of a line as SelectLineListControl draws it: where, what and how aligned.
struct LineCell {
  RECT rect;
  std::string text;
  UINT format; // DT_LEFT, DT_CENTER or DT_RIGHT
};

// The cells of a line in `line` whose columns have these list-view formats and widths,
// with `imageWidth` pixels of image before the first; `extent` measures a text. Cells
// with no room are left out.
std::vector<LineCell> LayOutLine(const RECT& line, const std::vector<std::pair<int, int>>& columns,
                                 const std::vector<std::string>& texts, int imageWidth,
                                 const std::function<int(const std::string&)>& extent);

// A list that draws whole lines selected; its lines are 15 pixels high. The list must
// be LVS_OWNERDRAWFIXED.
class SelectLineListControl : public ListControl {
public:
  static constexpr int kLineHeight = 15;
  // TRUE when `draw` / `measure` is this list's, and was handled.
  BOOL DrawItem(const DRAWITEMSTRUCT* draw);
  BOOL MeasureItem(MEASUREITEMSTRUCT* measure) const;
};

// `text` as it fits `width` by `extent` (the drawn width of a text): whole when it fits,
// else the longest "first characters..." that fits, tried from at most the text's
// length down; empty when none fits.
std::string FitTextToWidth(const std::string& text, const std::function<int(const std::string&)>& extent,
                           int width);
