#!/usr/bin/env bash
# Configures and builds one variant: build.sh normal|sanitize [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-normal}
case "$variant" in
  normal)   dir=${2:-build};      flags=(-DBVT_WERROR=ON) ;;
  sanitize) dir=${2:-build-asan}; flags=(-DBVT_WERROR=ON -DBVT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: build.sh normal|sanitize [dir]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" -- --no-print-directory -s
