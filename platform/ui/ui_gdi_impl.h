// platform/ui/ui_gdi_impl.h - the device context a control lends its owner, over a QPainter
//
// A control that lets its owner draw makes one of these over the painter of its paint
// event, for the one message: the owner's GDI calls (ui_gdi.h) draw with that painter,
// whose state is saved before and restored after.
#pragma once

#include "platform/ui/ui_gdi.h"

#include "platform/win/gdi_context_impl.h"

#include <QFont>
#include <QPainter>

struct GdiPainterState {
  QPainter *painter = nullptr;
  COLORREF textColour = 0;
  COLORREF backColour = 0;
  int backMode = OPAQUE;
};

namespace platform::ui {

class PainterDeviceContext final : public GdiDeviceContext {
public:
  // Draws with `painter` in `font`; text in the window-text colour over the window colour.
  PainterDeviceContext(QPainter &painter, const QFont &font);
  ~PainterDeviceContext() override;

  HDC hdc() { return this; }
  bool textExtent(std::string_view text, SIZE &size) override;
  GdiPainterState *painterState() override { return &state_; }

private:
  GdiPainterState state_;
};

} // namespace platform::ui
