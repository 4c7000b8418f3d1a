// platform/win/network_map.h - the network map's text, machine names to their roots
//
// The map file (path.h: its name, the look-ups through it) holds lines
// "NAME=/absolute/root"; names match without regard to case, '#' starts a comment line, blank lines are
// ignored. Read whole, then parsed here; the path layer's look-ups use what this gives.
// Failures: a malformed line is skipped with a diagnostic; nothing fails.
// Security: the text is outside input (the fuzz target network_map reads it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

// One line of the network map.
struct NetworkMapEntry {
  std::string name;
  std::string root; // without trailing slashes
};
// The entries a network map's text holds, in their order, the first line of a name
// alone. A malformed line (no name, a name with a slash or backslash, a root that is not
// absolute, a NUL byte) is skipped with a diagnostic naming `file` and the line's number. The map file is read whole
// (at most kMaxNetworkMapBytes; a larger one is refused) and given to this.
inline constexpr size_t kMaxNetworkMapBytes = 1 << 20;
std::vector<NetworkMapEntry> parseNetworkMap(std::string_view text, std::string_view file);

} // namespace platform::win
