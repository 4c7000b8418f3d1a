#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan+UBSan) into build-fuzz and runs
# each over its seeds in fuzz/corpus/<target> (and the fixtures fuzz/extra_seeds.txt names).
#   scripts/fuzz.sh [target...]          every target when none is named
# PLIM_FUZZ_RUNS   inputs per target (default 1000; what CI runs)
# PLIM_FUZZ_TIME   seconds per target instead of a count of inputs (longer runs by hand)
# PLIM_FUZZ_BUILD  the build folder (default build-fuzz)
# New inputs that reach new code go to <build>/corpus/<target>, never into the checked-in
# seeds; a crash leaves its input as <build>/crashes/<target>-crash-<hash> and fails the
# script. PLIM_JOBS limits parallel build jobs.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PLIM_FUZZ_BUILD:-$top/build-fuzz}"
jobs="${PLIM_JOBS:-$(nproc)}"
runs="${PLIM_FUZZ_RUNS:-1000}"

"$top/scripts/setup.sh"
export CCACHE_BASEDIR="$top"
# -O1 with asserts on: the sanitizers' usual trade between speed and what they see.
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DPLIM_FUZZ=ON -DPLIM_SANITIZE=address,undefined
cmake --build "$build" -j "$jobs" --target plim_fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in "$top"/fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
fi

limit=(-runs="$runs" -seed=1) # one fixed seed: the same inputs on every CI run
if [ -n "${PLIM_FUZZ_TIME:-}" ]; then
  limit=(-max_total_time="$PLIM_FUZZ_TIME")
fi
mkdir -p "$build/crashes"
# GLib's slice allocator hides its blocks' owners from ASan.
export G_SLICE=always-malloc
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
failed=()
for target in "${targets[@]}"; do
  program="$build/fuzz/fuzz_$target"
  if [ ! -x "$program" ]; then
    echo "fuzz: no target $target" >&2
    failed+=("$target")
    continue
  fi
  mkdir -p "$build/corpus/$target"
  seeds=("$top/fuzz/corpus/$target")
  while read -r name folder; do
    if [ "$name" = "$target" ]; then seeds+=("$top/$folder"); fi
  done < <(grep -v '^#' "$top/fuzz/extra_seeds.txt")
  echo "fuzz: $target"
  if ! "$program" "${limit[@]}" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
      "$build/corpus/$target" "${seeds[@]}" 2>"$build/$target.log"; then
    tail -n 60 "$build/$target.log" >&2
    failed+=("$target")
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/$target.log" || true
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/crashes)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets passed"
