// platform/com/tools/regsvr32.cpp - registers an in-process server of this machine
//
//   regsvr32 [/u] [/s] MODULE
// Loads the library MODULE and calls its DllRegisterServer (DllUnregisterServer with /u),
// which write its classes into the registry of the current machine root (MACHINE_ROOT).
// /s only quiets the line that says it succeeded; '-' works as well as '/', in any case.
// Failures: one line on stderr naming what failed; exit status 2 for a wrong command line,
//   3 when the library is not one this account trusts to load (see isTrustedLibrary), does
//   not load or lacks the entry, 4 when the entry fails (its HRESULT in the line).
// Security: the library runs with the caller's rights; HKCR is written only by whoever
//   may write the machine's registry (root in a deployment).

#include "platform/base/types.h"
#include "platform/base/win_error.h"
#include "platform/com/activation.h"

#include <cstdio>
#include <string>


namespace {

bool isOption(const std::string& arg, char letter) {
  return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') &&
         (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

} // namespace

int main(int argc, char** argv) {
  bool unregister = false, silent = false;
  std::string module;
  bool wrong = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (isOption(arg, 'u'))
      unregister = true;
    else if (isOption(arg, 's'))
      silent = true;
    else if (module.empty() && !arg.empty() && arg[0] != '-')
      module = arg; // "/usr/lib/..." is a path: the options are two characters
    else
      wrong = true;
  }
  if (wrong || module.empty()) {
    std::fprintf(stderr, "usage: regsvr32 [/u] [/s] MODULE\n");
    return 2;
  }
  const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  std::string why;
  HRESULT hr = platform::com::callServerRegistration(module, unregister, &why);
  if (hr == E_ACCESSDENIED) {
    std::fprintf(stderr, "regsvr32: %s is not a library this account trusts to load\n",
                 module.c_str());
    return 3;
  }
  if (hr == CO_E_DLLNOTFOUND) {
    std::fprintf(stderr, "regsvr32: %s does not load: %s\n", module.c_str(), why.c_str());
    return 3;
  }
  if (hr == CO_E_ERRORINDLL) {
    std::fprintf(stderr, "regsvr32: %s has no %s\n", module.c_str(), entryName);
    return 3;
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "regsvr32: %s in %s failed: 0x%08x\n", entryName, module.c_str(),
                 static_cast<unsigned>(hr));
    return 4;
  }
  if (!silent)
    std::printf("%s in %s succeeded.\n", entryName, module.c_str());
  return 0;
}
