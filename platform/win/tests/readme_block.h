// platform/win/tests/readme_block.h - a shell block of the repository's README, for tests
//
// readmeBlock gives the text of the first "```sh" block after the line
// "<!-- <marker> -->" of README.md at the top of the source tree (PLIM_SOURCE_DIR), so
// that deployment tests run the steps exactly as the README gives them.
// Failures: an empty string when the README, the marker or the block is missing.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace platform::win::testing {

inline std::string readmeBlock(const std::string &marker) {
  std::ifstream in(std::string(PLIM_SOURCE_DIR) + "/README.md", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string readme = content.str();
  size_t at = readme.find("<!-- " + marker + " -->");
  if (at == std::string::npos)
    return {};
  size_t start = readme.find("```sh\n", at);
  if (start == std::string::npos)
    return {};
  start += 6;
  size_t end = readme.find("\n```", start);
  return end == std::string::npos ? std::string() : readme.substr(start, end - start + 1);
}

} // namespace platform::win::testing
