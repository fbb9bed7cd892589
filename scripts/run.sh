#!/usr/bin/env bash
# The main job: sets up the machine, builds everything, starts the storage
# stand-in on its built-in configuration in a scratch directory, writes the
# client's options files there, backs up a sample tree with bvtc, runs the
# incremental again (nothing is sent), prints what the stand-in stores and
# stops it. Any failure fails the job.
#
#   bash scripts/run.sh [-p PORT]    (PORT: the stand-in's port, default 1500)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
port=""
if [ "${1:-}" = "-p" ] && [ -n "${2:-}" ]; then
  port=$2
fi

bash scripts/setup.sh
bash scripts/build.sh normal build
build=$top/build

work=$(mktemp -d "${TMPDIR:-/tmp}/bvtrun.XXXXXX")
standin_pid=""
stop_standin() {
  if [ -n "$standin_pid" ] && kill -0 "$standin_pid" 2>/dev/null; then
    kill -TERM "$standin_pid"
    wait "$standin_pid" || true
  fi
  standin_pid=""
}
trap 'stop_standin' EXIT
echo "Scratch directory: $work"
cd "$work"

# The stand-in: one node, its password generated into a file only we may
# read, the store in ./bvtstandin-data. It announces its port.
"$build/bvtstandin" ${port:+-p "$port"} >standin.out 2>standin.err &
standin_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" standin.out 2>/dev/null && break
  kill -0 "$standin_pid" 2>/dev/null || { cat standin.err >&2; echo "the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q "listening on" standin.out || { echo "the stand-in did not announce its port" >&2; exit 1; }
cat standin.out
announced=$(sed -n 's/.*listening on .* port \([0-9]*\).*/\1/p' standin.out | head -n1)
node=$(awk '$1 == "node" { print $2; exit }' bvtstandin-data/objects.db.node)
password=$(awk '$1 == "node" { print $3; exit }' bvtstandin-data/objects.db.node)

# The client's installation: its catalog, the system options file (server
# address, port and node) and the user options file, which alone holds the
# password and only its owner may read.
mkdir -p client/en_US
cp "$build/install/en_US/bvtclientV3.cat" client/en_US/
cat >client/bvt.sys <<EOF
SERVERNAME STANDIN
  COMMMETHOD TCPIP
  TCPSERVERADDRESS 127.0.0.1
  TCPPORT $announced
  NODENAME $node
EOF
(umask 077 && printf 'PASSWORD %s\n' "$password" >client/bvt.opt)
unset password
export BVT_DIR=$work/client BVT_CONFIG=$work/client/bvt.opt BVT_LOG=$work/client

# A sample tree.
mkdir -p sample/docs sample/data/deep
printf 'The quick brown fox.\n' >sample/docs/readme.txt
printf 'line %s\n' $(seq 1 2000) >sample/docs/lines.txt
head -c 1048576 /dev/urandom >sample/data/random.bin
printf 'deep\n' >sample/data/deep/leaf.txt
ln -s ../docs/readme.txt sample/data/link

echo "== First incremental backup"
"$build/bvtc" incremental "$work/sample/" -subdir=yes | tee first.out
grep -Eq "objects backed up: +[1-9]" first.out || { echo "the first backup sent nothing" >&2; exit 1; }

echo "== Second incremental backup (nothing changed)"
"$build/bvtc" incremental "$work/sample/" -subdir=yes | tee second.out
if grep -Eq "objects backed up: +[1-9]" second.out; then
  echo "the second backup sent objects again" >&2
  exit 1
fi

stop_standin
echo "== What the stand-in stores"
"$build/bvtstandin" --list
echo "Done; the scratch directory $work is left for a look."
