#!/usr/bin/env bash
# Local cluster: one etcd in a temporary directory, the cluster seeded by qz_seeder (64 slots, slot
# server 127.0.0.1, pools "1 2") and tarn_sim (space 1 with the slot server 127.0.0.1:9050), simulated
# peers (tarn_sim run: that slot server, the index server 127.0.0.1:9070 the seed names, a file-system
# master) and three masters (one configuration each, ports 9001-9003). It prints the leader, etcd, the
# logs, the local command queues and a console command line (tarn_sim_console).
#
# It supervises the masters as an init system would: a master that exits (killed, or stopped itself
# after losing its lease) is started again 1 s later with the same configuration ("run-local:
# tessaron-<port> exited (<status>); restarted"), and every change of leader is printed ("run-local:
# leader <address>", from a watch of the election's keys; a new term under the same address too).
# etcd, tarn_sim or the watch ending stops everything, as Ctrl-C does: every process it started is
# stopped by pid, and the directory removed.
#
# On a fresh clone it installs the packages and builds what it needs first (like scripts/test.sh).
#
#   scripts/run-local.sh
#   BUILD_DIR=build ETCD_CLIENT_PORT=23790 ETCD_PEER_PORT=23800 MASTER_PORTS="9001 9002 9003" scripts/run-local.sh
#   HOST_IP=127.0.0.1 SLOT_SERVER=127.0.0.1 FS_MASTER=127.0.0.4:9399 scripts/run-local.sh
#     (the address of etcd and the masters, and the simulated hosts')
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
CLIENT_PORT=${ETCD_CLIENT_PORT:-23790}
PEER_PORT=${ETCD_PEER_PORT:-23800}
read -r -a PORTS <<< "${MASTER_PORTS:-9001 9002 9003}"
HOST_IP=${HOST_IP:-127.0.0.1}
SLOT_SERVER=${SLOT_SERVER:-127.0.0.1}
ETCD_ENDPOINT="$HOST_IP:$CLIENT_PORT"

# ---- what it needs ----
# One build at a time per build folder: clusters started at once (tests side by side) would otherwise run
# two builds in one folder.
mkdir -p "$BUILD_DIR"
exec {build_lock}> "$BUILD_DIR/.run-local-build.lock"
flock "$build_lock"
bash scripts/install-deps.sh > /dev/null
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CMAKE_ARGS:-}
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target tessaron qz_seeder tarn_sim tarn_cli tarn_sim_console > /dev/null
exec {build_lock}>&-
TESSARON=$BUILD_DIR/src/kv/tessaron/tessaron
QZ_SEEDER=$BUILD_DIR/src/kv/tessaron/initcli/qz_seeder
TARN_SIM=$BUILD_DIR/tests/sim/tarn_sim
TARN=$BUILD_DIR/src/tools/tarn_cli/tarn
TARN_SIM_CONSOLE=$BUILD_DIR/tests/sim/tarn_sim_console

# ---- processes, by pid; stopped on every way out ----
WORK=$(mktemp -d /tmp/tarn-local.XXXXXX)
PIDS=()
NAMES=()
# Whether pid is one of this shell's children still running. A child that ended has been reaped and
# its pid may already belong to a stranger (pids wrap quickly on a busy machine): it is never signalled.
running() {
  local list
  list=$(jobs -pr)
  [[ $'\n'"$list"$'\n' == *$'\n'"$1"$'\n'* ]]
}
cleanup() {
  trap '' INT TERM
  local pid
  for pid in "${PIDS[@]}"; do
    if running "$pid"; then kill -TERM "$pid" 2> /dev/null || true; fi
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 1 50); do running "$pid" || break; sleep 0.1; done
    if running "$pid"; then kill -KILL "$pid" 2> /dev/null || true; fi
    wait "$pid" 2> /dev/null || true
  done
  rm -rf "$WORK"
  echo "run-local: stopped; $WORK removed"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start <name> <log> <command...>: runs the command in the background, its output appended to <log>, and
# keeps its pid.
start() {
  local name=$1
  shift
  launch "$@"
  PIDS+=($!)
  NAMES+=("$name")
}
# launch <log> <command...>: the same without keeping the pid ($! has it).
launch() {
  local log=$1
  shift
  "$@" >> "$log" 2>&1 &
}

fail() {
  echo "run-local: $*" >&2
  exit 1
}

# ---- etcd ----
# Its history is compacted every 5 minutes and its database held to 2 GiB (docs/operations.md, "etcd's
# history and quota"): without compaction every rewrite of a key is kept, and the database fills.
start etcd "$WORK/etcd.log" etcd --name local --data-dir "$WORK/etcd" \
  --listen-client-urls "http://$ETCD_ENDPOINT" --advertise-client-urls "http://$ETCD_ENDPOINT" \
  --listen-peer-urls "http://$HOST_IP:$PEER_PORT" --initial-advertise-peer-urls "http://$HOST_IP:$PEER_PORT" \
  --initial-cluster "local=http://$HOST_IP:$PEER_PORT" \
  --auto-compaction-mode=periodic --auto-compaction-retention=5m --quota-backend-bytes=2147483648
ETCDCTL=(env ETCDCTL_API=3 etcdctl --endpoints "$ETCD_ENDPOINT")
for _ in $(seq 1 100); do
  "${ETCDCTL[@]}" endpoint health > /dev/null 2>&1 && break
  running "${PIDS[0]}" || fail "etcd failed to start: $(cat "$WORK/etcd.log")"
  sleep 0.1
done
"${ETCDCTL[@]}" endpoint health > /dev/null 2>&1 || fail "etcd did not answer within 10 s"

# The leader: the oldest of the campaigning masters' election keys, as "<key> <address>". A new key is a
# new leader, also when a restarted master wins again under its old address.
leader_now() {
  "${ETCDCTL[@]}" get /tarn/qz/leader/ --prefix --sort-by=CREATE --order=ASCEND --limit=1 2> /dev/null |
    head -n 2 | paste -sd ' ' || true
}

# The simulated file-system master that serves "fs1" to the masters' stream file-system client.
FS_MASTER=${FS_MASTER:-127.0.0.4:9399}

# ---- one configuration and log settings per master ----
ADDR_LIST=""
for port in "${PORTS[@]}"; do ADDR_LIST+="${ADDR_LIST:+,}$HOST_IP:$port"; done
for port in "${PORTS[@]}"; do
  mkdir -p "$WORK/logs/$port"
  cat > "$WORK/log-$port.conf" << EOF
[Core]
Filter="%Severity% >= info"
FileDir="$WORK/logs/$port"
AutoFlush=true
Format="%TimeStamp% %Severity% <%Channel%> %Message%"
EOF
  cat > "$WORK/master-$port.conf" << EOF
[global]
log_config_file = "$WORK/log-$port.conf"
fm_addr_list = "$FS_MASTER"
[tessaron]
qz_db_addr_list = "$ETCD_ENDPOINT"
qz_addr_list = "$ADDR_LIST"
qz_local_ip = "$HOST_IP"
qz_port = $port
EOF
done

# ---- the cluster's seeded state ----
export TARN_CONF=$WORK/master-${PORTS[0]}.conf
"$QZ_SEEDER" slot_num --slot_num=64 > /dev/null || fail "qz_seeder slot_num failed"
"$QZ_SEEDER" slotserver --slotservers=$SLOT_SERVER > /dev/null || fail "qz_seeder slotservers failed"
"$QZ_SEEDER" pool --pool="1 2" > /dev/null || fail "qz_seeder pool failed"
"$TARN_SIM" seed --slotservers=$SLOT_SERVER:9050 --etcd="$ETCD_ENDPOINT" > "$WORK/seed.log" 2>&1 ||
  fail "tarn_sim seed failed: $(cat "$WORK/seed.log")"

# ---- peers and masters ----
# The simulator's local command queue is named after this cluster's etcd port: two local clusters of one
# user never share it.
SIM_QUEUE=tarn_sim-$CLIENT_PORT
# The seed also names an index server on the slot server's host (port 9070): the simulator runs it.
start tarn_sim "$WORK/tarn_sim.log" "$TARN_SIM" run --masters="$ADDR_LIST" --slotservers=$SLOT_SERVER \
  --indexservers=$SLOT_SERVER --fsmasters=$FS_MASTER --cli_name=$SIM_QUEUE
# master <port>: the log and the command line of the master of that port.
master() { echo "$WORK/logs/$1/out.log" "$TESSARON" "--conf=$WORK/master-$1.conf"; }
for port in "${PORTS[@]}"; do
  read -r -a line <<< "$(master "$port")"
  start "tessaron-$port" "${line[@]}"
done

LEADER=""
for _ in $(seq 1 300); do
  LEADER=$(leader_now)
  [ -n "$LEADER" ] && break
  for i in "${!PIDS[@]}"; do
    running "${PIDS[$i]}" || fail "${NAMES[$i]} exited; see $WORK"
  done
  sleep 0.1
done
[ -n "$LEADER" ] || fail "no leader within 30 s; see $WORK/logs"
# Standbys publish their status key once their own lease is granted, which may come after the leader's:
# the cluster is shown once every master is listed.
for _ in $(seq 1 100); do
  MASTERS=$("${ETCDCTL[@]}" get /tarn/qz/status/leader/ --prefix --keys-only 2> /dev/null | grep -c . || true)
  [ "${MASTERS:-0}" -ge "${#PORTS[@]}" ] && break
  sleep 0.1
done
[ "${MASTERS:-0}" -ge "${#PORTS[@]}" ] || fail "only ${MASTERS:-0} of ${#PORTS[@]} masters listed; see $WORK/logs"

# The leader watch: etcdctl watches the election's keys into a pipe, and a reader prints "run-local:
# leader <address>" whenever the oldest key changes. Both are children of their own, stopped by pid.
print_leaders() {
  local current=$1 now
  while read -r _; do
    now=$(leader_now)
    if [ -n "${now#* }" ] && [ "$now" != "$current" ]; then
      current=$now
      echo "run-local: leader ${current#* }"
    fi
  done
}
mkfifo "$WORK/leader-watch"
start leader-watch "$WORK/leader-watch" "${ETCDCTL[@]}" watch --prefix /tarn/qz/leader/
print_leaders "$LEADER" < "$WORK/leader-watch" &
PIDS+=($!)
NAMES+=(leader-lines)

# A master alone on its host is "tessaron"; of several on one host, the one on port 9001.
queue() { if [ "${#PORTS[@]}" = 1 ] || [ "$1" = 9001 ]; then echo tessaron; else echo "tessaron-$1"; fi; }
echo "run-local: leader ${LEADER#* }"
echo "run-local: etcd $ETCD_ENDPOINT (data and log in $WORK)"
for i in "${!PIDS[@]}"; do echo "run-local: ${NAMES[$i]} pid ${PIDS[$i]}"; done
for port in "${PORTS[@]}"; do
  echo "run-local: master $HOST_IP:$port  logs $WORK/logs/$port  queue tarnlocalcli-$(queue "$port")" \
    " ($TARN $(queue "$port") log --get_level)"
done
echo "run-local: console $TARN_SIM_CONSOLE $ADDR_LIST status"
echo "run-local: tarn_sim log $WORK/tarn_sim.log  queue tarnlocalcli-$SIM_QUEUE" \
  " ($TARN $SIM_QUEUE knob $SLOT_SERVER:9050 pause_keepalive)"
echo "run-local: Ctrl-C stops everything; a master that exits is started again"

# ---- supervision, until Ctrl-C (the INT trap) or the end of etcd, tarn_sim or the watch ----
set +e
while true; do
  wait -n -p ENDED "${PIDS[@]}"
  status=$?
  for i in "${!PIDS[@]}"; do
    [ "${PIDS[$i]}" = "${ENDED:-}" ] || continue
    case ${NAMES[$i]} in
      tessaron-*)
        sleep 1
        read -r -a line <<< "$(master "${NAMES[$i]#tessaron-}")"
        launch "${line[@]}"
        PIDS[$i]=$!
        echo "run-local: ${NAMES[$i]} exited ($status); restarted"
        echo "run-local: ${NAMES[$i]} pid ${PIDS[$i]}"
        ;;
      *)
        echo "run-local: ${NAMES[$i]} (pid ${PIDS[$i]}) exited with status $status; stopping the others" >&2
        exit 1
        ;;
    esac
  done
done
