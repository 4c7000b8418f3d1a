// platform/win/gdi_context_impl.h - what every kind of device context answers
//
// A device context is either one CreateDCA made (measuring text, without a display) or
// one the window layer lends a control's owner while it draws (platform/ui). The calls
// reach a context only through these operations, which run in the copy of the layer
// that made it, so a context passes between the copies a process holds.
#pragma once

#include "platform/win/gdi_text.h"

#include <string_view>

struct GdiPainterState; // the window layer's drawing state (platform/ui/ui_gdi_impl.h)

struct GdiDeviceContext {
  GdiDeviceContext() = default;
  GdiDeviceContext(const GdiDeviceContext &) = delete;
  GdiDeviceContext &operator=(const GdiDeviceContext &) = delete;
  virtual ~GdiDeviceContext() = default;

  // The width and height in pixels of `text` (the caller's ANSI bytes) in its font.
  virtual bool textExtent(std::string_view text, SIZE &size) = 0;
  // Whether DeleteDC frees it: only CreateDCA's contexts; a lent one is its lender's.
  virtual bool deletable() const { return false; }
  // What drawing needs; none for a context that only measures.
  virtual GdiPainterState *painterState() { return nullptr; }
};
