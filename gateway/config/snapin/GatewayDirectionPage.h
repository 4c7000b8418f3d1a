// gateway/config/snapin/GatewayDirectionPage.h - the inbound and outbound pages
//
// The processing switch (No/Yes, saved as "0"/"1"), the extensions never compressed
// (filtered as typed or pasted, cleaned when saved), the minimum size in Kb (digits
// only, not empty) and the Smart Rules button. Apply writes what changed and then a new
// stamp; an unchanged page writes nothing.
// Failures: a save that fails is reported and the page stays changed
//   (PSNRET_INVALID_NOCHANGEPAGE); so does a size that is empty or not a number.
#pragma once

#include "platform/ui/ui_types.h"

INT_PTR InboundPageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR OutboundPageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

inline constexpr char kSizeRefused[] = "Enter the minimum size to compress as a number of Kb";
