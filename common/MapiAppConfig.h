// common/MapiAppConfig.h - which MAPI implementation a program of the suite is bound to
//
// Vosk_ConfigureAppForMAPI names, under the program's file name in HKLM's MSMapiApps,
// the MAPI implementation the program uses: the compression service's `MAPIOverride`
// parameter (REG_SZ, or REG_EXPAND_SZ expanded), else "ExchangeMAPI" when that mail
// client is installed, else the empty string. The service and the console call it at
// start.
// Failures: nothing when MSMapiApps cannot be opened or made (an account that may not
//   write HKLM); MAPI then uses its own default.
#pragma once

#include "platform/base/types.h"

inline constexpr const char* kMsMapiAppsKey =
    "Software\\Microsoft\\Windows Messaging Subsystem\\MSMapiApps";
inline constexpr const char* kExchangeMapiClientKey = "SOFTWARE\\Clients\\Mail\\ExchangeMAPI";
inline constexpr const char* kExchangeMapiClient = "ExchangeMAPI";
inline constexpr const char* kMapiOverrideParameter = "MAPIOverride";

void Vosk_ConfigureAppForMAPI(LPCSTR programFileName);
