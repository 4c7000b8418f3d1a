// platform/zipkit/testing/run_tool.h - runs an outside tool from a test (test support)
//
// Tests check our archives with Info-ZIP's unzip and Python's zipfile, and make archives
// with other tools. The tool gets an argument vector (no shell) and optional standard
// input; its standard output and error come back together.
// Failures: exitCode -1 when the tool could not be started.
#pragma once

#include <string>
#include <vector>

namespace platform::zipkit::testing {

struct ToolResult {
  int exitCode = -1;  // the tool's exit status; -1 when it did not start or was killed
  std::string output; // standard output and standard error, interleaved
};

// Runs argv[0] (found on PATH) with `argv`, feeding `input` on standard input, with
// `environment` ("NAME=value" entries) added to ours. Blocks until the tool ends.
ToolResult runTool(const std::vector<std::string> &argv, const std::string &input = {},
                   const std::vector<std::string> &environment = {});

// True when `name` is an executable found on PATH.
bool haveTool(const std::string &name);

// The Python 3 to run: Debian's /usr/bin/python3 when present (a version manager's
// shim on PATH costs half a second a call), else python3 from PATH; empty when none.
std::string pythonProgram();

// The whole content of the file at `path`; empty when it cannot be read.
std::string readFileBytes(const std::string &path);
// Replaces the file at `path` with `data`.
void writeFileBytes(const std::string &path, const std::string &data);

} // namespace platform::zipkit::testing
