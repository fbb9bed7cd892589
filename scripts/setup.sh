#!/usr/bin/env bash
# Installs what the build needs and a fresh machine may lack. Quiet and
# idempotent: only missing packages are installed, apt-get update runs once.
set -euo pipefail

pkgs=(cmake g++ make clang libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-dev ncompress libsqlite3-dev rsync)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
