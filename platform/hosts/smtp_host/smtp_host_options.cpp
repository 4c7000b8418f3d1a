// platform/hosts/smtp_host/smtp_host_options.cpp - the SMTP host's command line
//
// See the header.

#include "platform/hosts/smtp_host/smtp_host_options.h"

#include "platform/base/hresult.h"

#include <cstdint>
#include <cstdlib>

namespace platform::hosts::smtp {
namespace {

// Turns the command line into a HostOptions and builds the argument list that the worker is given.
// parseHostOptions takes the command word first, then walks name and value pairs over the
// defaults, and last checks what the chosen command can't do without. Numbers go through
// readNumber, and wrong input ends the parse at once with an E_INVALIDARG failure made by usage.
// What workerArguments writes must stay readable by parseHostOptions.
Failure usage(const std::string& why) { return fail(E_INVALIDARG, "smtp_host: " + why); }

// Only digits are let through, because strtoull by itself also takes leading blanks and a sign,
// and turns "-1" into a huge value. A number too long for the type shows only in errno, so that is
// cleared first. `*out` is written only on success.
bool readNumber(const std::string& text, unsigned long long max, unsigned long long* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value > max)
    return false;
  *out = value;
  return true;
}

} // namespace

Result<HostOptions> parseHostOptions(const std::vector<std::string>& args) {
  HostOptions options;
  if (args.empty())
    return usage("no command");
  if (args[0] == "run")
    options.command = HostCommand::Run;
  else if (args[0] == "install")
    options.command = HostCommand::Install;
  else if (args[0] == "worker")
    options.command = HostCommand::Worker;
  else
    return usage("unknown command " + args[0]);

  // A repeated option overwrites the earlier value, except --module, which collects them. Options
  // are accepted whatever the command is.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, even when it begins with "--": "--log --user"
      // makes "--user" the log file's name.
      value = args[++i];
    } else {
      return usage(name + " needs a value");
    }
    unsigned long long number = 0;
    if (name == "--socket") {
      options.socket = value;
    } else if (name == "--instance") {
      // The upper bound is the largest value that a 32-bit signed LONG holds, so the cast below
      // keeps the number.
      if (!readNumber(value, 0x7FFFFFFF, &number) || number == 0)
        return usage("--instance takes a virtual server number from 1");
      options.instance = static_cast<LONG>(number);
    } else if (name == "--threads") {
      if (!readNumber(value, 256, &number) || number == 0)
        return usage("--threads takes 1 to 256");
      options.threads = static_cast<unsigned>(number);
    } else if (name == "--timeout") {
      if (!readNumber(value, 86400, &number) || number == 0)
        return usage("--timeout takes 1 to 86400 seconds");
      options.timeoutSeconds = static_cast<unsigned>(number);
    } else if (name == "--max-message") {
      if (!readNumber(value, 0x7FFFFFFF, &number) || number == 0)
        return usage("--max-message takes a size in bytes below 2 GiB");
      options.maxMessage = static_cast<size_t>(number);
    } else if (name == "--max-held") {
      if (!readNumber(value, SIZE_MAX, &number) || number == 0)
        return usage("--max-held takes a size in bytes");
      options.maxHeld = static_cast<size_t>(number);
    } else if (name == "--internal-networks") {
      options.internalNetworks = value;
    } else if (name == "--machine-root") {
      options.machineRoot = value;
    } else if (name == "--log") {
      options.logFile = value;
    } else if (name == "--user") {
      options.user = value;
    } else if (name == "--link-fd") {
      // Zero is allowed here, unlike the other numbers, since 0 is a valid descriptor.
      if (!readNumber(value, 65535, &number))
        return usage("--link-fd takes a descriptor number");
      options.linkFd = static_cast<int>(number);
    } else if (name == "--module") {
      options.modules.push_back(value);
    } else {
      return usage("unknown option " + name);
    }
  }
  // These checks wait until the loop is over because options may come in any order.
  if (options.command == HostCommand::Run && options.socket.empty())
    return usage("run needs --socket");
  if (options.command == HostCommand::Install && options.modules.empty())
    return usage("install needs at least one --module");
  if (options.command == HostCommand::Worker && options.linkFd < 0)
    return usage("worker needs --link-fd");
  return options;
}

// The list has neither the command word nor --link-fd, both of which parseHostOptions demands of a
// worker. Empty paths are left out, so the worker keeps its own defaults for them.
std::vector<std::string> workerArguments(const HostOptions& options) {
  std::vector<std::string> args = {"--instance=" + std::to_string(options.instance),
                                   "--threads=" + std::to_string(options.threads),
                                   "--max-message=" + std::to_string(options.maxMessage)};
  if (!options.machineRoot.empty())
    args.push_back("--machine-root=" + options.machineRoot);
  if (!options.logFile.empty())
    args.push_back("--log=" + options.logFile);
  return args;
}

} // namespace platform::hosts::smtp
