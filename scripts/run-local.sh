#!/usr/bin/env bash
# Local cluster run. Today it starts what exists of the cluster: one etcd (the coordinator) on
# loopback in a temporary directory, and keeps it up until Ctrl-C. The master, qz_seeder and the
# simulated peers join this script as they are built.
#
#   scripts/run-local.sh                 # etcd on 127.0.0.1:${ETCD_CLIENT_PORT:-23790}
#   ETCD_CLIENT_PORT=2379 scripts/run-local.sh
set -euo pipefail
cd "$(dirname "$0")/.."

CLIENT_PORT=${ETCD_CLIENT_PORT:-23790}
PEER_PORT=${ETCD_PEER_PORT:-23800}
ETCD=$(command -v etcd || true)
if [ -z "$ETCD" ]; then
  echo "run-local: etcd not found; run scripts/install-deps.sh first" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/tarn-local.XXXXXX)
cleanup() {
  [ -n "${ETCD_PID:-}" ] && kill "$ETCD_PID" 2>/dev/null && wait "$ETCD_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

"$ETCD" --name local --data-dir "$WORK/etcd" \
  --listen-client-urls "http://127.0.0.1:$CLIENT_PORT" --advertise-client-urls "http://127.0.0.1:$CLIENT_PORT" \
  --listen-peer-urls "http://127.0.0.1:$PEER_PORT" --initial-advertise-peer-urls "http://127.0.0.1:$PEER_PORT" \
  --initial-cluster "local=http://127.0.0.1:$PEER_PORT" > "$WORK/etcd.log" 2>&1 &
ETCD_PID=$!

for _ in $(seq 1 100); do
  if ETCDCTL_API=3 etcdctl --endpoints "127.0.0.1:$CLIENT_PORT" endpoint health >/dev/null 2>&1; then
    echo "run-local: etcd up at 127.0.0.1:$CLIENT_PORT (log: $WORK/etcd.log); Ctrl-C stops it"
    echo "run-local: the master, qz_seeder and the simulated peers are not built yet"
    wait "$ETCD_PID"
    exit $?
  fi
  if ! kill -0 "$ETCD_PID" 2>/dev/null; then
    echo "run-local: etcd failed to start:" >&2
    cat "$WORK/etcd.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "run-local: etcd did not answer within 10 s" >&2
exit 1
