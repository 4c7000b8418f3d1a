// platform/ui/ui_date_time_picker.cpp - the date and time picker class over QDateTimeEdit
//
// Beneath: Qt 6 Widgets (QDateTimeEdit with its calendar popup, inside the control's
// window). The edit runs in UTC so that no time of day is moved by a daylight-saving
// gap: SYSTEMTIME fields carry no zone, and neither does the edit. The value held is
// kept on the edit beside what it shows, so the part not shown survives the user's edits.
// Failures: see ui_date_time_picker.h.

#include "platform/ui/ui_date_time_picker.h"

#include "platform/ui/ui_views_impl.h"
#include "platform/ui/ui_window_impl.h"

#include <QDateTimeEdit>
#include <QEvent>
#include <QLocale>
#include <QSignalBlocker>

namespace platform::ui {

namespace {

constexpr char kEditName[] = "plimDateTimeEdit";
constexpr char kHeldProperty[] = "plimHeldDateTime";

const QDate kFirstDate(1601, 1, 1);
const QDate kLastDate(9999, 12, 31);

QDateTimeEdit *editOf(HWND hwnd) {
  QWidget *widget = widgetOf(hwnd);
  return widget ? widget->findChild<QDateTimeEdit *>(kEditName, Qt::FindDirectChildrenOnly)
                : nullptr;
}

bool showsTime(DWORD style) { return (style & DTS_TIMEFORMAT) == DTS_TIMEFORMAT; }

QString displayFormat(DWORD style) {
  if (showsTime(style))
    return QStringLiteral("HH:mm:ss");
  QString format = QLocale().dateFormat((style & DTS_LONGDATEFORMAT) ? QLocale::LongFormat
                                                                     : QLocale::ShortFormat);
  // A two-digit year would read 1999 back as 2099 or as 1999 by the century's guess.
  if (!format.contains(QLatin1String("yyyy")))
    format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
  return format;
}

QDateTime fromSystemTime(const SYSTEMTIME &st) {
  return QDateTime(QDate(st.wYear, st.wMonth, st.wDay),
                   QTime(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds), Qt::UTC);
}

SYSTEMTIME toSystemTime(const QDateTime &value) {
  SYSTEMTIME st{};
  QDate date = value.date();
  QTime time = value.time();
  st.wYear = static_cast<WORD>(date.year());
  st.wMonth = static_cast<WORD>(date.month());
  st.wDay = static_cast<WORD>(date.day());
  st.wDayOfWeek = static_cast<WORD>(date.dayOfWeek() % 7); // Qt: 7 is Sunday
  st.wHour = static_cast<WORD>(time.hour());
  st.wMinute = static_cast<WORD>(time.minute());
  st.wSecond = static_cast<WORD>(time.second());
  st.wMilliseconds = static_cast<WORD>(time.msec());
  return st;
}

QDateTime heldOf(const QDateTimeEdit *edit) { return edit->property(kHeldProperty).toDateTime(); }

void hold(QDateTimeEdit *edit, const QDateTime &value) {
  edit->setProperty(kHeldProperty, value);
  QSignalBlocker block(edit);
  edit->setDateTime(value);
}

// The user changed what the edit shows: the held value takes that part only.
void userChanged(QDateTimeEdit *edit, DWORD style) {
  QDateTime held = heldOf(edit);
  QDateTime shown = edit->dateTime();
  QDateTime value = showsTime(style) ? QDateTime(held.date(), shown.time(), Qt::UTC)
                                     : QDateTime(shown.date(), held.time(), Qt::UTC);
  if (value == held)
    return;
  edit->setProperty(kHeldProperty, value);
  QWidget *control = edit->parentWidget();
  HWND hwnd = control ? handleOfViewWidget(control) : nullptr;
  NMDATETIMECHANGE change{};
  change.dwFlags = GDT_VALID;
  change.st = toSystemTime(value);
  sendControlNotify(hwnd, DTN_DATETIMECHANGE, &change.nmhdr);
}

// Keeps the edit over the whole control as it is sized.
class PickerPlacer : public QObject {
public:
  PickerPlacer(QWidget *control, QWidget *edit) : QObject(control), edit_(edit) {
    control->installEventFilter(this);
  }
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Resize)
      if (auto *control = qobject_cast<QWidget *>(watched))
        edit_->setGeometry(control->rect());
    return false;
  }

private:
  QWidget *edit_;
};

bool isValid(const SYSTEMTIME &st) {
  FILETIME checked{};
  if (!SystemTimeToFileTime(&st, &checked))
    return false;
  QDate date(st.wYear, st.wMonth, st.wDay);
  return date >= kFirstDate && date <= kLastDate;
}

} // namespace

LRESULT dateTimePickerClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto record = findWindow(hwnd);
    QWidget *widget = record ? record->widget.data() : nullptr;
    if (!widget)
      return -1;
    const DWORD style = record->style;
    auto *edit = new QDateTimeEdit(widget);
    edit->setObjectName(kEditName);
    edit->setTimeSpec(Qt::UTC);
    edit->setDateRange(kFirstDate, kLastDate);
    edit->setDisplayFormat(displayFormat(style));
    edit->setCalendarPopup(!showsTime(style) && !(style & DTS_UPDOWN));
    SYSTEMTIME now{};
    GetLocalTime(&now);
    hold(edit, fromSystemTime(now));
    QObject::connect(edit, &QDateTimeEdit::dateTimeChanged, edit,
                     [edit, style] { userChanged(edit, style); });
    widget->setFocusProxy(edit);
    new PickerPlacer(widget, edit);
    edit->setGeometry(widget->rect());
    edit->show();
    return 0;
  }
  QDateTimeEdit *edit = editOf(hwnd);
  if (!edit)
    return DefWindowProcA(hwnd, message, wParam, lParam);
  switch (message) {
  case DTM_GETSYSTEMTIME: {
    auto *out = reinterpret_cast<SYSTEMTIME *>(lParam);
    if (!out)
      return GDT_ERROR;
    *out = toSystemTime(heldOf(edit));
    return GDT_VALID;
  }
  case DTM_SETSYSTEMTIME: {
    const auto *in = reinterpret_cast<const SYSTEMTIME *>(lParam);
    if (wParam != GDT_VALID || !in || !isValid(*in))
      return FALSE;
    hold(edit, fromSystemTime(*in));
    return TRUE;
  }
  default: return DefWindowProcA(hwnd, message, wParam, lParam);
  }
}

} // namespace platform::ui
