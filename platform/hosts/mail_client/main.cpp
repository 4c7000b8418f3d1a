// platform/hosts/mail_client/main.cpp - the mail-client host program
//
//   mail_client [--root DIR] [--client-version TEXT] [--build-version N] SCRIPT|-
// Runs the script of steps (mail_client_script.h) from the file, or from standard input
// for "-", against the stores of machine DIR (else MACHINE_ROOT), with the registered
// client extensions loaded; prints what each step did on standard output.
// Failures: exit status 2 for a wrong command line, 1 when a step failed.

#include "platform/hosts/mail_client/mail_client_script.h"

#include "platform/win/machine_root.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

int usage() {
  std::fputs("usage: mail_client [--root DIR] [--client-version TEXT] [--build-version N] "
             "SCRIPT|-\n",
             stderr);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  platform::hosts::mail_client::HostOptions options;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    bool hasValue = i + 1 < argc;
    if (word == "--root" && hasValue) {
      // The extensions' own copies of the platform find the machine by the variable.
      ::setenv(platform::win::kMachineRootVariable, argv[i + 1], 1);
      platform::win::setMachineRoot(argv[++i]);
    }
    else if (word == "--client-version" && hasValue)
      options.clientVersion = argv[++i];
    else if (word == "--build-version" && hasValue)
      options.buildVersion = static_cast<ULONG>(std::strtoul(argv[++i], nullptr, 0));
    else if (script.empty() && (word == "-" || word[0] != '-'))
      script = word;
    else
      return usage();
  }
  if (script.empty())
    return usage();
  std::ifstream file;
  if (script != "-") {
    file.open(script);
    if (!file) {
      std::fprintf(stderr, "mail_client: %s: cannot be read\n", script.c_str());
      return 1;
    }
  }
  HRESULT hr;
  {
    platform::hosts::mail_client::MailClientHost host(options, std::cout);
    hr = platform::hosts::mail_client::runScript(host, script == "-" ? std::cin : file, std::cout);
  }
  std::cout.flush();
  return FAILED(hr) ? 1 : 0;
}
