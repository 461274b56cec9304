#!/usr/bin/env bash
# Hostile-peer figures: each attack of hostile_figures (tests/campaign/hostile_figures.cc) against a
# fresh local three-master cluster (scripts/run-local.sh), with what it cost: the leader's resident and
# peak memory, the bytes the masters logged, etcd's database size, whether the leader survived, and the
# attacker's answer codes. Run by hand, under the machine's local-cluster lock (fixed ports):
#
#   flock /tmp/tarn-local-cluster.lock scripts/hostile-figures.sh [attack ...]
#   BUILD_DIR=<build of the masters> TOOL=<hostile_figures binary> scripts/hostile-figures.sh
#
# Without attacks named it runs them all. The masters get a soft limit of 4096 descriptors, so that the
# loopback attack reaches it.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
TOOL=${TOOL:-build/tests/campaign/hostile_figures}
ETCDCTL=(env ETCDCTL_API=3 etcdctl --endpoints 127.0.0.1:23790)
OUT=$(mktemp -d /tmp/hostile-figures.XXXXXX)
CLUSTER_PID=""

stop_cluster() {
  # TERM: a background job of a script ignores INT, and run-local stops everything on either.
  if [ -n "$CLUSTER_PID" ] && kill -0 "$CLUSTER_PID" 2> /dev/null; then
    kill -TERM "$CLUSTER_PID" 2> /dev/null || true
    wait "$CLUSTER_PID" 2> /dev/null || true
  fi
  CLUSTER_PID=""
}
trap 'stop_cluster; rm -rf "$OUT"' EXIT

# Starts the cluster; sets WORK, LEADER (ip:port) and LEADER_PID.
start_cluster() {
  : > "$OUT/cluster.log"
  (ulimit -Sn 4096; exec env BUILD_DIR="$BUILD_DIR" JOBS=4 scripts/run-local.sh) >> "$OUT/cluster.log" 2>&1 &
  CLUSTER_PID=$!
  for _ in $(seq 1 600); do
    grep -q "^run-local: Ctrl-C" "$OUT/cluster.log" && break
    kill -0 "$CLUSTER_PID" 2> /dev/null || { cat "$OUT/cluster.log"; exit 1; }
    sleep 0.5
  done
  WORK=$(sed -n 's/^run-local: etcd .* (data and log in \(.*\))$/\1/p' "$OUT/cluster.log")
  LEADER=$(sed -n 's/^run-local: leader \(.*\)$/\1/p' "$OUT/cluster.log" | tail -1)
  LEADER_PID=$(sed -n "s/^run-local: tessaron-${LEADER##*:} pid \\([0-9]*\\)$/\\1/p" "$OUT/cluster.log" | tail -1)
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2> /dev/null || echo gone; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2> /dev/null || echo gone; }
log_bytes() { du -sb "$WORK/logs" | cut -f1; }
etcd_bytes() { "${ETCDCTL[@]}" endpoint status -w json | sed -n 's/.*"dbSize":\([0-9]*\).*/\1/p'; }

run() {
  local name=$1
  shift
  start_cluster
  local rss0 logs0 etcd0
  rss0=$(rss_kb "$LEADER_PID")
  logs0=$(log_bytes)
  etcd0=$(etcd_bytes)
  echo "== $name (leader $LEADER, pid $LEADER_PID; $(uptime | sed 's/.*load/load/'))"
  # "LEADER" in the command stands for the leader's address.
  local args=()
  for arg in "$@"; do args+=("${arg//LEADER/$LEADER}"); done
  "${args[@]}" 2>&1 | sed 's/^/   /' || true
  # What a task stuck on the registry's worker does shows within the watchdog's time-out (20 s by
  # default); the other attacks' costs show at once.
  case $name in keepalive_*|slot_states|unknown_slots) sleep 30 ;; *) sleep 5 ;; esac
  local alive=yes
  kill -0 "$LEADER_PID" 2> /dev/null || alive=no
  grep -q "tessaron-${LEADER##*:} exited" "$OUT/cluster.log" && alive="no ($(grep "tessaron-${LEADER##*:} exited" "$OUT/cluster.log" | head -1 | sed 's/.*exited //'))"
  echo "   leader alive: $alive; RSS ${rss0} -> $(rss_kb "$LEADER_PID") kB (peak $(hwm_kb "$LEADER_PID") kB);" \
    "logs +$(($(log_bytes) - logs0)) bytes; etcd ${etcd0} -> $(etcd_bytes) bytes"
  if [ "$name" = slot_states ]; then
    echo "   slot records now \"down\": $("${ETCDCTL[@]}" get /tarn/qz/state/slots/ --prefix --print-value-only | grep -c '^down$' || true)" \
      "of $("${ETCDCTL[@]}" get /tarn/qz/state/slots/ --prefix --keys-only | grep -c . || true)"
  fi
  stop_cluster
}

T=("$TOOL" --master=LEADER)
CONSOLE_MASTERS=127.0.0.1:9001,127.0.0.1:9002,127.0.0.1:9003
ATTACKS=("$@")
[ ${#ATTACKS[@]} -gt 0 ] || ATTACKS=(keepalive_flood keepalive_changes slot_states unknown_slots perf conns putkey putkey_addrs partial_frames frame_squatters snappy_bombs region_reads config_set loopback log_flood query_leader gc_status_reads gc_task_reports)
for attack in "${ATTACKS[@]}"; do
  case $attack in
    keepalive_flood) run "$attack" "${T[@]}" --attack=index_keepalive --entries=10000 --slot=1 ;;
    keepalive_changes) run "$attack" "${T[@]}" --attack=index_keepalive --entries=10000 --slot=1 --alternate ;;
    slot_states) run "$attack" "${T[@]}" --attack=index_keepalive --entries=64 --slot=0 --state=1 ;;
    unknown_slots) run "$attack" "${T[@]}" --attack=index_keepalive --entries=1000000 --slot=99999 ;;
    perf) run "$attack" "${T[@]}" --attack=perf_reports --reports=400 --bytes=1048576 ;;
    conns) run "$attack" "${T[@]}" --attack=conn_reports --reports=300 --bytes=1258291 ;;
    putkey) run "$attack" "${T[@]}" --attack=putkey --conns=4 --bytes=65536 --secs=10 ;;
    putkey_addrs) run "$attack" "${T[@]}" --attack=putkey --conns=200 --addrs=200 --bytes=65536 --secs=10 ;;
    partial_frames) run "$attack" "${T[@]}" --attack=partial_frames --squatters=5 --bytes=53477376 --clients=196 ;;
    frame_squatters) run "$attack" "${T[@]}" --attack=partial_frames --squatters=250 --bytes=1044480 --clients=214 \
      --request=8388608 ;;
    snappy_bombs) run "$attack" "${T[@]}" --attack=snappy_bombs --conns=16 --bombs=64 --window=4 --bytes=33554432 \
      --rounds=8 --clients=64 ;;
    region_reads) run "$attack" "${T[@]}" --attack=region_reads --regions=16384 --calls=256 --conns=64 ;;
    config_set) run "$attack" "$BUILD_DIR/tests/sim/tarn_sim_console" 127.0.0.1:9001,127.0.0.1:9002,127.0.0.1:9003 \
      config set --cluster_network=0.0.0.0/0 ;;
    log_flood) run "$attack" "${T[@]}" --attack=call_flood --method=get_region_status --conns=8 --inflight=16 --secs=20 ;;
    query_leader) run "$attack" "${T[@]}" --attack=call_flood --method=query_leader --conns=8 --inflight=16 --secs=20 ;;
    loopback) run "$attack" "${T[@]}" --attack=loopback_conns --conns=4090 --secs=5 ;;
    # 64 regions made first (region_sn 1..64), then 1..128 probed by a host that is no GC server.
    gc_status_reads) run "$attack" bash -c "${T[*]} --attack=region_reads --regions=64 --calls=1 --conns=1 &&
      ${T[*]} --attack=gc_status_reads --probes=128" ;;
    # The reporter is a GC server an operator added to space 1.
    gc_task_reports) run "$attack" bash -c "$BUILD_DIR/tests/sim/tarn_sim_console $CONSOLE_MASTERS space gcserver add \
      --space-id=1 --servers=127.0.0.50:9060 && ${T[*]} --attack=gc_task_reports --from=127.0.0.50" ;;
    *) echo "unknown attack $attack" >&2; exit 2 ;;
  esac
done
