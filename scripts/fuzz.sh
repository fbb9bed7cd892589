#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*.cpp) with clang in build-fuzz and runs
# each for N seconds: fuzz.sh [N] (default 20). Each target keeps its corpus
# in build-fuzz/corpus/<target>; a crashing input is saved under
# build-fuzz/artifacts. Fails when any target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DBVT_FUZZ=ON -DBVT_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" -- --no-print-directory -s
mkdir -p "$dir/artifacts"
failed=0
for src in fuzz/*.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  mkdir -p "$dir/corpus/$name"
  echo "== fuzz $name (${secs}s)"
  if "$dir/$name" -max_total_time="$secs" -timeout=30 -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$name-" "$dir/corpus/$name" >"$dir/$name.log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^Done" "$dir/$name.log" || true
  else
    echo "fuzz: $name found a crash (log $dir/$name.log, input in $dir/artifacts)" >&2
    tail -n 40 "$dir/$name.log" >&2
    failed=1
  fi
done
exit $failed
