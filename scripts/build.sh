#!/usr/bin/env bash
# Configures and builds the suite.
#   scripts/build.sh [build-dir] [extra cmake arguments...]
# The build folder defaults to build/. PLIM_JOBS limits parallel jobs.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build}"
shift || true
jobs="${PLIM_JOBS:-$(nproc)}"
# Builds of other checkouts (CI clones) share the compiler cache.
export CCACHE_BASEDIR="$top"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${PLIM_BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build" -j "$jobs"
