// platform/ui/ui_gdi.cpp - GDI drawing calls over the painter a control lends its owner
//
// System colours are the application palette's (the desktop's style), read anew on each
// call. A system brush is its colour's index + 1, so no brush is ever made or freed.
// Beneath: QPainter, QFontMetrics, QGuiApplication::palette.
// Failures: see ui_gdi.h.

#include "platform/ui/ui_gdi_impl.h"

#include "platform/base/last_error.h"
#include "platform/base/win_error.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPalette>

#include <cstring>

namespace {

// Carries out GDI calls on a QPainter that a control lends for the length of one message.
// PainterDeviceContext saves the painter and fills a GdiPainterState with starting colours; the
// setters change only that state, and the drawing calls read it when they draw. Calls that take a
// context first go through stateOf, which turns down one without a painter. Brushes are plain
// numbers rather than objects, and this constant is the highest colour index they may stand for.
constexpr int kLastSysColour = 30;

QColor colourOf(COLORREF colour) {
  return QColor(GetRValue(colour), GetGValue(colour), GetBValue(colour));
}

COLORREF colourRefOf(const QColor &colour) {
  return RGB(colour.red(), colour.green(), colour.blue());
}

GdiPainterState *stateOf(HDC dc) {
  // A null context and one without a painter end alike: null with ERROR_INVALID_HANDLE set, so
  // callers only return their own failure value.
  GdiPainterState *state = dc ? dc->painterState() : nullptr;
  if (!state || !state->painter)
    SetLastError(ERROR_INVALID_HANDLE);
  return state && state->painter ? state : nullptr;
}

QRect rectOf(const RECT &r) {
  // RECT excludes its right and bottom edges while this QRect constructor includes them, hence the
  // - 1: left 10 and right 20 give columns 10 to 19, a width of 10.
  return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}

QString textOf(LPCSTR text, int length) {
  // The length counts UTF-8 bytes, not characters. A negative one makes strlen read the text, so
  // it must then be non-null and end in a zero.
  return QString::fromUtf8(text, length < 0 ? static_cast<qsizetype>(std::strlen(text)) : length);
}

// Sets one of the context's colours; the one before, or CLR_INVALID.
COLORREF replaceColour(HDC dc, COLORREF GdiPainterState::*which, COLORREF colour) {
  GdiPainterState *state = stateOf(dc);
  if (!state)
    return CLR_INVALID;
  COLORREF before = state->*which;
  // Dropping the top byte keeps a stored colour from ever equalling CLR_INVALID, so a returned
  // earlier colour can't be mistaken for failure.
  state->*which = colour & 0x00FFFFFFu;
  return before;
}

// The text as drawn with prefix processing: "&x" shows x, "&&" one "&".
QString withoutPrefixes(const QString &text) {
  QString shown;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Skips the marker and takes the next character as it is: "A&&B" gives "A&B". A lone "&" at
    // the very end has nothing to mark and stays.
    if (text[i] == QLatin1Char('&') && i + 1 < text.size())
      ++i;
    shown += text[i];
  }
  return shown;
}

} // namespace

namespace platform::ui {

PainterDeviceContext::PainterDeviceContext(QPainter &painter, const QFont &font) {
  // Must come before setFont, so that the destructor's restore also brings back the control's own
  // font.
  painter.save();
  painter.setFont(font);
  state_.painter = &painter;
  state_.textColour = GetSysColor(COLOR_WINDOWTEXT);
  state_.backColour = GetSysColor(COLOR_WINDOW);
}

// Pairs with the save in the constructor, so the painter must outlive this object and other saves
// made meanwhile must already be restored.
PainterDeviceContext::~PainterDeviceContext() { state_.painter->restore(); }

bool PainterDeviceContext::textExtent(std::string_view text, SIZE &size) {
  QFontMetrics metrics(state_.painter->font());
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  size.cx = metrics.horizontalAdvance(s);
  size.cy = metrics.height();
  return true;
}

} // namespace platform::ui

DWORD GetSysColor(int index) {
  QPalette palette = QGuiApplication::palette();
  switch (index) {
  case COLOR_WINDOW: return colourRefOf(palette.color(QPalette::Active, QPalette::Base));
  case COLOR_WINDOWTEXT: return colourRefOf(palette.color(QPalette::Active, QPalette::Text));
  case COLOR_HIGHLIGHT: return colourRefOf(palette.color(QPalette::Active, QPalette::Highlight));
  case COLOR_HIGHLIGHTTEXT:
    return colourRefOf(palette.color(QPalette::Active, QPalette::HighlightedText));
  case COLOR_BTNFACE: return colourRefOf(palette.color(QPalette::Active, QPalette::Button));
  case COLOR_GRAYTEXT: return colourRefOf(palette.color(QPalette::Disabled, QPalette::Text));
  case COLOR_BTNTEXT: return colourRefOf(palette.color(QPalette::Active, QPalette::ButtonText));
  // Any other index, even one out of range, gets the window background colour; this call has no
  // failure value.
  default: return colourRefOf(palette.color(QPalette::Active, QPalette::Window));
  }
}

HBRUSH GetSysColorBrush(int index) {
  if (index < 0 || index > kLastSysColour)
    return nullptr;
  // The + 1 keeps index 0 apart from a null brush. The result is a number in pointer form and must
  // not be dereferenced.
  return reinterpret_cast<HBRUSH>(static_cast<UINT_PTR>(index) + 1);
}

int FillRect(HDC dc, const RECT *rect, HBRUSH brush) {
  GdiPainterState *state = stateOf(dc);
  if (!state)
    return 0;
  auto value = reinterpret_cast<UINT_PTR>(brush);
  // Valid values run from 1 to 31, for indices 0 to 30; COLOR_HIGHLIGHT (13) arrives as 14 and is
  // turned back by the - 1 below.
  if (value < 1 || value > kLastSysColour + 1) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // An empty or inverted rectangle paints nothing yet still counts as success.
  if (rect->right > rect->left && rect->bottom > rect->top)
    state->painter->fillRect(rectOf(*rect), colourOf(GetSysColor(static_cast<int>(value) - 1)));
  return 1;
}

BOOL DrawFocusRect(HDC dc, const RECT *rect) {
  GdiPainterState *state = stateOf(dc);
  if (!state)
    return FALSE;
  if (!rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (rect->right - rect->left < 2 || rect->bottom - rect->top < 2)
    return TRUE;
  QPainter &painter = *state->painter;
  painter.save();
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(colourOf(state->textColour), 1, Qt::DotLine));
  // A one-pixel outline covers one pixel more than the QRect's width and height, so both are
  // reduced by 1: left 10 and right 20 give width 9, drawn on columns 10 to 19.
  painter.drawRect(QRect(rect->left, rect->top, rect->right - rect->left - 1,
                         rect->bottom - rect->top - 1));
  painter.restore();
  return TRUE;
}

COLORREF SetTextColor(HDC dc, COLORREF colour) {
  return replaceColour(dc, &GdiPainterState::textColour, colour);
}

COLORREF GetTextColor(HDC dc) {
  GdiPainterState *state = stateOf(dc);
  return state ? state->textColour : CLR_INVALID;
}

COLORREF SetBkColor(HDC dc, COLORREF colour) {
  return replaceColour(dc, &GdiPainterState::backColour, colour);
}

int SetBkMode(HDC dc, int mode) {
  GdiPainterState *state = stateOf(dc);
  if (!state)
    return 0;
  // Both accepted modes are non-zero, which leaves 0 free to mean failure.
  if (mode != TRANSPARENT && mode != OPAQUE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int before = state->backMode;
  state->backMode = mode;
  return before;
}

int DrawTextA(HDC dc, LPCSTR text, int length, LPRECT rect, UINT format) {
  GdiPainterState *state = stateOf(dc);
  if (!state)
    return 0;
  // Null text passes only with length 0 and counts as empty; null with -1 stops here, before
  // textOf would call strlen on it.
  if (!rect || (!text && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  QString s = text ? textOf(text, length) : QString();
  int flags = (format & DT_RIGHT)    ? Qt::AlignRight
              : (format & DT_CENTER) ? Qt::AlignHCenter
                                     : Qt::AlignLeft;
  if (format & DT_SINGLELINE) {
    flags |= Qt::TextSingleLine;
    flags |= (format & DT_BOTTOM) ? Qt::AlignBottom : (format & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
  } else {
    flags |= Qt::AlignTop;
    if (format & DT_WORDBREAK)
      flags |= Qt::TextWordWrap;
  }
  if (!(format & DT_NOPREFIX))
    flags |= Qt::TextShowMnemonic;
  QPainter &painter = *state->painter;
  QRect area = rectOf(*rect);
  QFontMetrics metrics(painter.font());
  // Aligned within the area by the same flags as the drawing below, so the background lands behind
  // the text.
  QRect bounds = metrics.boundingRect(area, flags, s);
  if (format & DT_SINGLELINE) {
    // One line is as wide as its extent (GetTextExtentPoint32A), glyphs' overhang aside.
    bounds.setWidth(metrics.horizontalAdvance((format & DT_NOPREFIX) ? s : withoutPrefixes(s)));
    bounds.setHeight(metrics.height());
  }
  if (format & DT_CALCRECT) {
    // Left and top stay as given, and returning here leaves the painter untouched.
    rect->right = rect->left + bounds.width();
    rect->bottom = rect->top + bounds.height();
    return bounds.height();
  }
  painter.save();
  // Intersecting keeps a clip the control has already set. It comes before the fill, so the
  // background is limited as well as the text.
  if (!(format & DT_NOCLIP))
    painter.setClipRect(area, Qt::IntersectClip);
  // Fills only the text's bounds, not the whole rectangle; an owner that wants all of it coloured
  // calls FillRect first.
  if (state->backMode == OPAQUE && !s.isEmpty())
    painter.fillRect(bounds, colourOf(state->backColour));
  painter.setPen(colourOf(state->textColour));
  painter.drawText(area, flags, s);
  painter.restore();
  return bounds.height();
}
