// configurer/ConfigurerApp.h - the application object of PlimCfg, the client configurer
//
// "Plim Compression Configurer" with its profile under HKEY_CURRENT_USER
// "Software\Qarv Systems\Plim Compression\Plim Compression Configurer". The start sets
// up the trace from the profile, the language's message-box rule (ConfigurerText.h), the
// help file "plimcfg.chm", shows the splash and runs the main dialog as the main window.
// Failures: InitInstance returns the exit code: 0, or 1 when the dialog could not run.
#pragma once

#include "platform/win/app.h"

inline constexpr char kConfigurerAppName[] = "Plim Compression Configurer";
inline constexpr char kConfigurerRegistryKey[] = "Qarv Systems\\Plim Compression";
inline constexpr char kConfigurerProfileSection[] = "Settings";

class ConfigurerApp : public CWinApp {
public:
  ConfigurerApp();
  // The profile set up, the trace started, the language applied (everything before the
  // windows; tests call it alone).
  void StartProfileAndTrace();
  int InitInstance();
};
