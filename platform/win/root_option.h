// platform/win/root_option.h - the "--root FOLDER" option of our command-line tools
#pragma once

#include "platform/win/machine_root.h"

#include <string>
#include <vector>

namespace platform::win {

// A tool's leading "--root FOLDER" arguments: the folder becomes the machine's root and
// both words leave `args`; anything else is left as it is.
inline void takeRootOption(std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "--root") {
    setMachineRoot(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
}

} // namespace platform::win
