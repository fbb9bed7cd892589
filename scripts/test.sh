#!/usr/bin/env bash
# Sets up the machine, builds the normal and the sanitizer variant and runs
# the whole test suite in both, then runs each fuzz target for 20 seconds.
# Fails on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
for variant in normal sanitize; do
  dir=build; [ "$variant" = sanitize ] && dir=build-asan
  echo "== $variant build"
  bash scripts/build.sh "$variant" "$dir"
  echo "== $variant tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
done
echo "== fuzz"
bash scripts/fuzz.sh 20
