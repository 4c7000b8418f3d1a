// platform/win/tests/readme_block.h - a shell block of the repository's README, for tests
//
// readmeBlock gives the text of the first "```sh" block after the line
// "<!-- <marker> -->" of README.md at the top of the source tree (PLIM_SOURCE_DIR), so
// that deployment tests run the steps exactly as the README gives them.
// Failures: an empty string when the README, the marker or the block is missing.
// runReadmeBlock runs such a block as written (bash -euo pipefail, from the top of the
// source tree, with the given variables added to the environment); shellHolds asks
// whether a shell test over its arguments ("$1"...) holds, for the file and process
// facts the deployment tests check (stat(1), ps(1)).
#pragma once

#include "platform/win/process.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The block's exit code; 0xFFFF when it could not be run or ran past `timeoutMs`.
inline DWORD runReadmeBlock(const std::string &marker, const std::vector<std::string> &variables,
                            DWORD timeoutMs = 120000) {
  const std::string block = readmeBlock(marker);
  if (block.empty())
    return 0xFFFFu;
  platform::win::ProcessStart start;
  start.arguments = {"/bin/bash", "-euo", "pipefail", "-c", block};
  start.currentDirectory = PLIM_SOURCE_DIR;
  start.environment = platform::win::environmentWith(variables);
  auto ran = platform::win::runProcess(start, timeoutMs);
  return ran.ok() ? ran.value().exitCode : 0xFFFFu;
}

inline bool shellHolds(const std::string &test, const std::vector<std::string> &arguments = {}) {
  platform::win::ProcessStart start;
  start.arguments = {"/bin/bash", "-c", test, "holds"};
  start.arguments.insert(start.arguments.end(), arguments.begin(), arguments.end());
  auto ran = platform::win::runProcess(start, 30000);
  return ran.ok() && ran.value().exitCode == 0;
}

} // namespace platform::win::testing
