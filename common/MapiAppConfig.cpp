// common/MapiAppConfig.cpp - which MAPI implementation a program of the suite is bound to

#include "common/MapiAppConfig.h"

#include "common/ExchangeProfile.h"
#include "common/ExecutionTrace.h"
#include "common/RegistryKey.h"

#include <string>

void Vosk_ConfigureAppForMAPI(LPCSTR programFileName) {
  RegistryKey apps;
  if (!apps.CreateMachineKey(kMsMapiAppsKey))
    return;
  RegistryKey parameters;
  std::string value;
  // The service's parameters key (where its profile flags live too).
  if (parameters.CreateMachineKey(kProfileFlagsKey))
    value = parameters.GetString(kMapiOverrideParameter, "");
  if (value.empty() && RegistryKey::MachineKeyExists(kExchangeMapiClientKey))
    value = kExchangeMapiClient;
  const char* program = programFileName ? programFileName : "";
  Trace(1, "Vosk_ConfigureAppForMAPI: Setting registry MSMapiApps\\%s to '%s'", program,
        value.c_str());
  apps.SetString(program, value);
}
