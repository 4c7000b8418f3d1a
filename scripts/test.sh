#!/usr/bin/env bash
# Sets up, builds and runs every test of the suite (warnings are errors).
#   scripts/test.sh [build-dir]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build}"
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$build" -DPLIM_WERROR=ON
jobs="${PLIM_JOBS:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
