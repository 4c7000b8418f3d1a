// gateway/config/snapin/GatewayMainPage.h - the main page: the version and the internal domains
//
// The list of internal domains with Add, Edit and Remove (no domain twice, without
// regard to case; an edited domain is not compared with itself); Apply writes the
// list joined by "," and a new stamp when it differs from the one last read or saved.
// Failures: a save that fails is reported and the page stays changed
//   (PSNRET_INVALID_NOCHANGEPAGE).
#pragma once

#include "platform/ui/ui_types.h"

INT_PTR MainPageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

inline constexpr char kDomainAlreadyListed[] = "That domain is already in the list";
