#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the runtime self-check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh normal build
./build/bvtselfcheck
