// server/main/PlimServer.cpp - the compression service program
//
//   PlimServer                 run as a service (or, started otherwise, in the console)
//   PlimServer -RegServer      register the class; -Service also installs the service;
//   PlimServer -UnregServer    stop and delete the service and remove the class
// ("/" works as well as "-"). The machine root comes from the environment.

#include "server/ServiceModule.h"

#include "plimserver_scripts.h"

int main(int argc, char **argv) {
  CServiceModule &module = CServiceModule::Instance();
  module.SetRegistryScripts(kRegistryScripts);
  return module.WinMain(argc, argv);
}
