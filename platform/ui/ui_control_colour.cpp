// platform/ui/ui_control_colour.cpp - control-colour messages asked before a control draws
//
// An event filter on the widget that paints (an edit, a list's viewport) sends the
// message before the widget's own paint: the answer's brush becomes the control's base
// colour (and fills the part the widget leaves to its frame's owner), the context's text
// colour its text colour. A control back on the desktop's colours loses its palette.
// Beneath: QEvent::Paint, QPalette (Base, Text).
// Failures: see ui_control_colour.h.

#include "platform/ui/ui_control_colour.h"

#include "platform/ui/ui_controls_impl.h"
#include "platform/ui/ui_gdi_impl.h"

#include <QEvent>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPointer>

namespace platform::ui {

namespace {

constexpr char kColouredProperty[] = "plimControlColoured";

QColor colourOf(COLORREF colour) {
  return QColor(GetRValue(colour), GetGValue(colour), GetBValue(colour));
}

bool asksColours(const QWidget &control, UINT message) {
  if (!control.isEnabled())
    return false;
  auto *edit = qobject_cast<const QLineEdit *>(&control);
  return message != WM_CTLCOLOREDIT || (edit && !edit->isReadOnly());
}

void useDesktopColours(QWidget &control) {
  if (!control.property(kColouredProperty).toBool())
    return;
  control.setProperty(kColouredProperty, false);
  control.setPalette(QPalette()); // inherits again
}

void useColours(QWidget &control, const QColor &base, const QColor &text) {
  control.setProperty(kColouredProperty, true);
  QPalette palette = control.palette();
  if (palette.color(QPalette::Active, QPalette::Base) == base &&
      palette.color(QPalette::Active, QPalette::Text) == text &&
      palette.color(QPalette::Inactive, QPalette::Base) == base &&
      palette.color(QPalette::Inactive, QPalette::Text) == text)
    return; // a changed palette paints the control again
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Base, base);
    palette.setColor(group, QPalette::Text, text);
  }
  control.setPalette(palette);
}

class ControlColourFilter : public QObject {
public:
  ControlColourFilter(QWidget &painted, QWidget &control, UINT message)
      : QObject(&painted), control_(&control), message_(message) {}

  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType())
      ask(*static_cast<QWidget *>(watched));
    return false;
  }

private:
  void ask(QWidget &painted) {
    QWidget *control = control_;
    auto record = control ? findWindowOf(control) : nullptr;
    if (!record || record->destroying || !record->parent)
      return;
    if (!asksColours(*control, message_)) {
      useDesktopColours(*control);
      return;
    }
    QColor base;
    QColor text;
    bool given = false;
    {
      // The answer's drawing calls go to a scratch picture: only its colours count.
      QImage scratch(1, 1, QImage::Format_ARGB32);
      QPainter painter(&scratch);
      PainterDeviceContext dc(painter, control->font());
      LRESULT answer = sendToWindow(record->parent, message_, reinterpret_cast<WPARAM>(dc.hdc()),
                                    reinterpret_cast<LPARAM>(record->handle));
      given = brushColour(reinterpret_cast<HBRUSH>(answer), base);
      text = colourOf(dc.painterState()->textColour);
    }
    if (!control_)
      return; // the answer destroyed it
    if (!given) {
      useDesktopColours(*control);
      return;
    }
    useColours(*control, base, text);
    // A frameless edit (a combo box's) and a list's inside leave their background to
    // what is behind them; the brush fills it, as it fills a control's inside.
    auto *edit = qobject_cast<QLineEdit *>(control);
    if (!edit || !edit->hasFrame()) {
      QPainter fill(&painted);
      fill.fillRect(painted.rect(), base);
    }
  }

  QPointer<QWidget> control_;
  UINT message_;
};

} // namespace

void askControlColours(QWidget &painted, QWidget &control, UINT message) {
  painted.installEventFilter(new ControlColourFilter(painted, control, message));
}

LRESULT passControlColours(const WindowRecord &record, UINT message, WPARAM wParam, LPARAM lParam) {
  return record.parent ? sendToWindow(record.parent, message, wParam, lParam) : 0;
}

} // namespace platform::ui
