#!/usr/bin/env bash
# Hostile-peer figures: each attack of hostile_figures (tests/campaign/hostile_figures.cc) against a
# fresh local three-master cluster (scripts/run-local.sh), with what it cost: the leader's resident and
# peak memory, the bytes the masters logged, etcd's database size, revision, live leases and keys under
# "/tarn/qz/", whether the leader survived, and the attacker's answer codes. reply_bombs attacks
# bench/rpc_bench's echo server instead (started here, no cluster), and records its memory. Run by hand,
# under the machine's local-cluster lock (fixed ports):
#
#   flock /tmp/tarn-local-cluster.lock scripts/hostile-figures.sh <attack>... | all
#   BUILD_DIR=<build of the masters> TOOL=<hostile_figures binary> scripts/hostile-figures.sh <attack>... | all
#
# "all" (or no attack named) runs them all in turn (over an hour); -h lists them. On a machine whose
# local clusters others run too, take the lock for one attack at a time:
#
#   for a in idx_unregisters budget_share update_loop gc_outsider churn idx_streams perf_dump mutex_flood; do
#     BUILD_DIR=... TOOL=... flock /tmp/tarn-local-cluster.lock scripts/hostile-figures.sh "$a"; done
#
# Besides what each attack prints, the leader's thread count is sampled every 100 ms (its peak), and
# some attacks sample more beside it (SAMPLE in the table below). The masters get a soft limit of 4096
# descriptors, so that the loopback attack reaches it. reply_bombs needs BUILD_DIR's bench/rpc_bench (ECHO_PORT, 8200, its port).
#
# Bystanders: beside every attack on the cluster runs legitimate traffic (hostile_figures --attack=
# bystanders, from 127.0.0.91-95): a slot server an operator added to space 1 (it loads its slots,
# keeps alive every second and sends a report of 48 thread stats and 128 slot stats, every counter set,
# every 5 s), an index server keeping alive every second, the console's `status` every second, a light
# client creating and deleting a 4-region entity every second, a GC server of space 1 keeping alive every
# second. It starts before the attack and ends after the settling pause, and prints per bystander the
# calls answered and refused, the slowest answer and the longest silence. Meanwhile the slot records
# "down" are counted every second, and afterwards the masters' logs ("lose heartbeat", "already fault")
# and the peers' records under /tarn/qz/register/ tell whether a legitimate peer (the cluster's own slot
# and index servers at 127.0.0.1, and the bystanders) was recorded faulty. An attack after which any
# bystander was refused, answered later than a second, or any such peer recorded faulty, gets a line
# "FAIL <attack>: <why>", and the script exits with status 1 once all named attacks ran. The bystanders'
# own writes (the light client's) show in etcd's growth; BYSTANDERS=off runs the attacks alone.
#
# The figures on the master's bounds run mutex_flood with MUTEX_REGIONS (1024), MUTEX_CONNS (32),
# MUTEX_INFLIGHT (300) and MUTEX_SECS (20); for example 3,000 calls in flight on an entity of 16,384
# regions over 8 connections:
#
#   MUTEX_REGIONS=16384 MUTEX_CONNS=8 MUTEX_INFLIGHT=3000 flock /tmp/tarn-local-cluster.lock \
#     scripts/hostile-figures.sh mutex_flood
#
# ComputerEntityVersionsCapacity floods: host_flood from a space server's host (HOST_FROM, 127.0.0.91,
# the bystanders' slot server's; HOST_CONNS 8, HOST_INFLIGHT 375 a connection, HOST_INDEXES 200,
# HOST_SECS 30) and slow_callers from many addresses, one call each (SLOW_ADDRS 200, SLOW_INDEXES 2000,
# SLOW_DISTINCT 0 or 1, SLOW_SECS 30); after each, the time until a light GetRegion is served again (at
# most RECOVER_SECS, 300). etcd_trips counts etcd's Range and Txn calls of one such call, the mean of
# TRIPS_CALLS (20) (no bystanders):
#
#   SLOW_ADDRS=1000 SLOW_DISTINCT=1 flock /tmp/tarn-local-cluster.lock scripts/hostile-figures.sh slow_callers
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
TOOL=${TOOL:-build/tests/campaign/hostile_figures}
ETCDCTL=(env ETCDCTL_API=3 etcdctl --endpoints 127.0.0.1:23790)
OUT=$(mktemp -d /tmp/hostile-figures.XXXXXX)
CLUSTER_PID=""
BYSTANDERS=${BYSTANDERS:-on}
BYSTANDERS_PID=""
# "<attack>: <why>" for each attack whose bystanders were not served.
FAILED=()

ECHO_PID=""

# stop <variable>: stops the background job whose pid the variable holds, and empties it. TERM: a
# background job of a script ignores INT, and run-local stops everything on either.
stop() {
  local pid=${!1}
  if [ -n "$pid" ] && kill -0 "$pid" 2> /dev/null; then
    kill -TERM "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  fi
  printf -v "$1" '%s' ""
}
stop_cluster() { stop CLUSTER_PID; }
stop_echo() { stop ECHO_PID; }
stop_bystanders() { stop BYSTANDERS_PID; }
trap 'stop_echo; stop_bystanders; stop_cluster; rm -rf "$OUT"' EXIT

# await <pid> <log> <pattern> <tries> <pause>: waits until the log has a line matching the pattern,
# trying that often with that pause; when the process ends first, shows the log and exits.
await() {
  for _ in $(seq 1 "$4"); do
    grep -q "$3" "$2" && return 0
    kill -0 "$1" 2> /dev/null || { cat "$2"; exit 1; }
    sleep "$5"
  done
}

# Starts the cluster; sets WORK, LEADER (ip:port) and LEADER_PID.
start_cluster() {
  : > "$OUT/cluster.log"
  (ulimit -Sn 4096; exec env BUILD_DIR="$BUILD_DIR" JOBS=4 scripts/run-local.sh) >> "$OUT/cluster.log" 2>&1 &
  CLUSTER_PID=$!
  await "$CLUSTER_PID" "$OUT/cluster.log" "^run-local: Ctrl-C" 600 0.5
  WORK=$(sed -n 's/^run-local: etcd .* (data and log in \(.*\))$/\1/p' "$OUT/cluster.log")
  LEADER=$(sed -n 's/^run-local: leader \(.*\)$/\1/p' "$OUT/cluster.log" | tail -1)
  LEADER_PID=$(sed -n "s/^run-local: tessaron-${LEADER##*:} pid \\([0-9]*\\)$/\\1/p" "$OUT/cluster.log" | tail -1)
}


rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2> /dev/null || echo gone; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2> /dev/null || echo gone; }
log_bytes() { du -sb "$WORK/logs" | cut -f1; }
etcd_bytes() { "${ETCDCTL[@]}" endpoint status -w json | sed -n 's/.*"dbSize":\([0-9]*\).*/\1/p'; }
etcd_revision() { "${ETCDCTL[@]}" endpoint status -w json | sed -n 's/.*"revision":\([0-9]*\).*/\1/p'; }
etcd_leases() { "${ETCDCTL[@]}" lease list | sed -n '1s/^found \([0-9]*\) leases$/\1/p'; }
# The range's count, without reading the keys.
qz_keys() {
  "${ETCDCTL[@]}" get /tarn/qz/ --prefix --keys-only --limit=1 -w json | sed -n 's/.*"count":\([0-9]*\).*/\1/p'
}

threads_of() { awk '/^Threads/ {print $2}' "/proc/$1/status" 2> /dev/null || echo gone; }
etcd_status_json() { "${ETCDCTL[@]}" endpoint status -w json; }
count_under() { "${ETCDCTL[@]}" get "$1" --prefix --keys-only --limit=1 -w json | jq '.count // 0'; }
# The index-server view's view_version (its field 1, a varint) and how often the key was written.
view_versions() {
  local json bytes v=0 shift=0 b
  json=$("${ETCDCTL[@]}" get /tarn/qz/view/index_server -w json)
  read -r -a bytes <<< "$(jq -r '.kvs[0].value // empty' <<< "$json" | base64 -d | od -An -tu1 -N11 | tr -s ' \n' ' ')"
  if [ "${bytes[0]:-}" = 8 ]; then
    for b in "${bytes[@]:1}"; do
      v=$((v | (b & 127) << shift))
      shift=$((shift + 7))
      [ "$b" -lt 128 ] && break
    done
  else
    v="?"
  fi
  echo "view_version $v (key written $(jq '.kvs[0].version // 0' <<< "$json") times)"
}

# Samplers that run beside an attack (background jobs of run); each ends once the file $OUT/done
# exists (the attack ended), some later, and leaves its lines in $OUT/<name>.out.
# The leader's thread count every 100 ms: its peak.
sample_threads() {
  local peak=0 n
  while [ ! -e "$OUT/done" ]; do
    n=$(threads_of "$LEADER_PID")
    [ "$n" = gone ] && break
    [ "$n" -gt "$peak" ] && peak=$n
    sleep 0.1
  done
  echo "$peak" > "$OUT/threads.out"
}
# Index-server records, the index-server view and the cluster view version every 3 s, until they
# stopped changing (the same in three samples in a row) after the attack, or 90 s after it.
sample_idxs() {
  local start=$SECONDS ended="" last="" same=0 now
  while :; do
    now="idxs keys $(count_under /tarn/qz/register/idxs/), $(view_versions), view/version $("${ETCDCTL[@]}" get /tarn/qz/view/version --print-value-only)"
    echo "t=$((SECONDS - start)) s${ended:+ (attack ended at ${ended} s)}: $now, revision $(etcd_revision)"
    if [ -z "$ended" ] && [ -e "$OUT/done" ]; then ended=$((SECONDS - start)); fi
    if [ -n "$ended" ]; then
      if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; fi
      if [ "$same" -ge 2 ]; then echo "settled: unchanged since t=$((SECONDS - start - 6)) s (the attack ended at $ended s)"; break; fi
      if [ $((SECONDS - start - ended)) -ge 90 ]; then echo "still changing 90 s after the attack ended"; break; fi
    fi
    last=$now
    sleep 3
  done
}
# etcd's revision and database size every 2 s while the attack runs.
sample_etcd() {
  local t0 json now rev db
  t0=$(date +%s%N)
  while [ ! -e "$OUT/done" ]; do
    json=$(etcd_status_json)
    now=$(date +%s%N)
    rev=$(jq '.[0].Status.header.revision' <<< "$json")
    db=$(jq '.[0].Status.dbSize' <<< "$json")
    echo "t=$(((now - t0) / 1000000)) ms: revision $rev, db $db bytes"
    sleep 2
  done
}
# A console `status` every second while the attack runs: its outcome and latency.
sample_status() {
  local start=$SECONDS t0 rc ok=0 failed=0 worst=0 ms
  while [ ! -e "$OUT/done" ]; do
    t0=$(date +%s%N)
    rc=0
    timeout 10 $CONSOLE status > /dev/null 2>&1 || rc=$?
    ms=$((($(date +%s%N) - t0) / 1000000))
    [ "$ms" -gt "$worst" ] && worst=$ms
    if [ "$rc" = 0 ]; then ok=$((ok + 1)); else failed=$((failed + 1)); fi
    echo "t=$((SECONDS - start)) s: status $([ "$rc" = 0 ] && echo ok || echo "failed ($rc)") in $ms ms"
    sleep 1
  done
  echo "status answers: ok $ok, failed $failed, slowest $worst ms"
}
# The slot records "down" every second until the bystanders end: the most at once, and in how many
# samples any was; and when the legitimate peers' records that say "fault" changed.
sample_slots() {
  local start=$SECONDS most=0 when=0 samples=0 downs=0 down total faults="" faults_now
  while [ ! -e "$OUT/bystanders.stop" ] && [ ! -e "$OUT/done-slots" ]; do
    down=$("${ETCDCTL[@]}" get /tarn/qz/state/slots/ --prefix --print-value-only | grep -c '^down$' || true)
    total=$(count_under /tarn/qz/state/slots/)
    samples=$((samples + 1))
    [ "$down" -gt 0 ] && downs=$((downs + 1))
    if [ "$down" -gt "$most" ]; then most=$down when=$((SECONDS - start)); fi
    [ "$down" -gt 0 ] && echo "t=$((SECONDS - start)) s: $down of $total slots down"
    faults_now=$(fault_records | cut -f1 | sed 's|^/tarn/qz/register/||' | paste -sd ' ')
    [ "$faults_now" = "$faults" ] || echo "t=$((SECONDS - start)) s: recorded fault: ${faults_now:-none}"
    faults=$faults_now
    sleep 1
  done
  echo "slots down: at most $most of ${total:-?} (t=$when s); some down in $downs of $samples samples"
}
# console_timed <words...>: one console command, the bytes it answered and how long it took.
console_timed() {
  local t0 rc=0 bytes
  t0=$(date +%s%N)
  bytes=$(timeout 300 $CONSOLE "$@" 2> "$OUT/console.err" | wc -c) || rc=$?
  echo "console $*: exit $rc, $bytes bytes answered in $((($(date +%s%N) - t0) / 1000000)) ms;" \
    "$(tail -1 "$OUT/console.err")"
}

# The legitimate peers and the faults the masters recorded of them.
SLOT_BYSTANDER=127.0.0.91:9050
GC_BYSTANDER=127.0.0.94:9060
# The peers no attack plays: the cluster's own slot and index servers, and the bystanders.
LEGIT_PEERS='127\.0\.0\.1:9050|127\.0\.0\.1:9070|127\.0\.0\.9[1-5]:[0-9]+'
# The masters' log lines that record a legitimate peer's silence.
fault_lines() { grep -rhE "lose heartbeat|already fault" "$WORK/logs" 2> /dev/null | grep -E "$LEGIT_PEERS" || true; }
# The legitimate peers' records under /tarn/qz/register/ that say "fault".
fault_records() {
  "${ETCDCTL[@]}" get /tarn/qz/register/ --prefix | paste - - | grep -E "$LEGIT_PEERS" | grep fault || true
}
# Adds the bystander slot and GC servers to space 1 and starts the bystanders; waits until they joined.
start_bystanders() {
  local added=0 gc_added=0
  $CONSOLE space server add --space-id=1 --servers="$SLOT_BYSTANDER" > /dev/null 2>&1 || added=$?
  $CONSOLE space gcserver add --space-id=1 --servers="$GC_BYSTANDER" > /dev/null 2>&1 || gc_added=$?
  echo "   bystanders: space server add $SLOT_BYSTANDER exit $added; space gcserver add $GC_BYSTANDER exit $gc_added" \
    > "$OUT/bystanders.setup"
  rm -f "$OUT/bystanders.stop"
  : > "$OUT/bystanders.log"
  "$TOOL" --master="$LEADER" --attack=bystanders --until="$OUT/bystanders.stop" >> "$OUT/bystanders.log" 2>&1 &
  BYSTANDERS_PID=$!
  await "$BYSTANDERS_PID" "$OUT/bystanders.log" "^bystanders: ready" 1200 0.1
  # A fault judged before the attack is not the attack's.
  FAULT_LINES0=$(fault_lines | wc -l)
}
# Ends the bystanders and prints what they got, the slot records down and the faults recorded since
# start_bystanders; a FAIL line (and an entry of FAILED) when any bystander was not served.
end_bystanders() {
  local name=$1 why=() lines records
  lines=$(fault_lines | tail -n +"$((FAULT_LINES0 + 1))")
  records=$(fault_records)
  touch "$OUT/bystanders.stop"
  wait "$BYSTANDERS_PID" || true
  BYSTANDERS_PID=""
  cat "$OUT/bystanders.setup"
  sed 's/^/   /' "$OUT/bystanders.log"
  [ -e "$OUT/slots.out" ] && sed 's/^/   slots: /' "$OUT/slots.out"
  if [ -n "$lines" ]; then
    echo "   masters' log lines on legitimate peers' silence: $(wc -l <<< "$lines"), first ones:"
    head -5 <<< "$lines" | sed 's/^/     /'
    why+=("$(wc -l <<< "$lines") log lines \"lose heartbeat\"/\"already fault\" of legitimate peers")
  else
    echo "   masters' log lines on legitimate peers' silence: none"
  fi
  if [ -n "$records" ]; then
    echo "   legitimate peers recorded fault in etcd:"
    sed 's/^/     /' <<< "$records"
    why+=("legitimate peers recorded fault: $(cut -f1 <<< "$records" | sed 's|.*/||' | paste -sd ' ')")
  else
    echo "   legitimate peers recorded fault in etcd: none"
  fi
  [ -z "$LEADER_EXIT" ] || why+=("$LEADER_EXIT")
  grep -q "^bystanders: served$" "$OUT/bystanders.log" ||
    why+=("$(grep -c "^bystander FAIL" "$OUT/bystanders.log" || true) bystander failures (lines above)")
  if [ "${#why[@]}" -gt 0 ]; then
    local text
    text=$(printf '%s; ' "${why[@]}")
    echo "FAIL $name: ${text%; }"
    FAILED+=("$name: ${text%; }")
  else
    echo "   bystanders: served"
  fi
}

# run <name> <command...>: the attack against a fresh cluster. SAMPLE (space-separated: idxs, etcd,
# status) names the samplers that run beside it, besides the leader's threads.
run() {
  local name=$1
  shift
  start_cluster
  local slots_sampler=""
  [ "$BYSTANDERS" = off ] || start_bystanders
  local rss0 logs0 etcd0 rev0 leases0 keys0 leases1 threads0 sampler samplers=() t0 t1 db1 rev1 ms
  rss0=$(rss_kb "$LEADER_PID")
  threads0=$(threads_of "$LEADER_PID")
  logs0=$(log_bytes)
  etcd0=$(etcd_bytes)
  rev0=$(etcd_revision)
  leases0=$(etcd_leases)
  keys0=$(qz_keys)
  echo "== $name (leader $LEADER, pid $LEADER_PID; $(uptime | sed 's/.*load/load/'))"
  # "LEADER_PID" in the command stands for the leader's pid, "LEADER" for its address.
  local args=()
  for arg in "$@"; do
    arg=${arg//LEADER_PID/$LEADER_PID}
    args+=("${arg//LEADER/$LEADER}")
  done
  rm -f "$OUT/done" "$OUT/done-slots" "$OUT"/*.out
  sample_threads &
  samplers+=($!)
  if [ "$BYSTANDERS" != off ]; then
    sample_slots > "$OUT/slots.out" 2>&1 &
    slots_sampler=$!
  fi
  for sampler in ${SAMPLE:-}; do
    "sample_$sampler" > "$OUT/$sampler.out" 2>&1 &
    samplers+=($!)
  done
  t0=$(date +%s%N)
  "${args[@]}" 2>&1 | sed 's/^/   /' || true
  touch "$OUT/done"
  t1=$(date +%s%N) db1=$(etcd_bytes) rev1=$(etcd_revision)
  ms=$(((t1 - t0) / 1000000))
  echo "   etcd over the attack's $ms ms: db +$((db1 - etcd0)) bytes ($(((db1 - etcd0) * 1000 / (ms > 0 ? ms : 1))) bytes/s)," \
    "revision +$((rev1 - rev0)) ($(((rev1 - rev0) * 1000 / (ms > 0 ? ms : 1)))/s)"
  for sampler in "${samplers[@]}"; do wait "$sampler" || true; done
  for sampler in ${SAMPLE:-}; do sed "s/^/   $sampler: /" "$OUT/$sampler.out"; done
  echo "   leader threads ${threads0} -> $(threads_of "$LEADER_PID") (peak $(cat "$OUT/threads.out" 2> /dev/null || echo "?"))"
  leases1=$(etcd_leases)
  # What a task stuck on the registry's worker does shows within the watchdog's time-out (20 s by
  # default), leases the master keeps past its calls outlive their 30 s, and calls of mutex_flood the
  # tool stopped awaiting may still hold the leader's loops; the other attacks' costs show at once.
  local settle=5
  case $name in keepalive_*|slot_states|unknown_slots|entity_lock_leases|mutex_flood|host_flood|slow_callers) settle=30 ;; esac
  sleep "$settle"
  local alive=yes
  kill -0 "$LEADER_PID" 2> /dev/null || alive=no
  grep -q "tessaron-${LEADER##*:} exited" "$OUT/cluster.log" && alive="no ($(grep "tessaron-${LEADER##*:} exited" "$OUT/cluster.log" | head -1 | sed 's/.*exited //'))"
  echo "   leader alive: $alive; RSS ${rss0} -> $(rss_kb "$LEADER_PID") kB (peak $(hwm_kb "$LEADER_PID") kB);" \
    "logs +$(($(log_bytes) - logs0)) bytes; etcd ${etcd0} -> $(etcd_bytes) bytes"
  LEADER_EXIT=""
  if [ "$alive" != yes ]; then
    LEADER_EXIT="leader $LEADER exited: $alive"
    # Why, when it said so: its standard error, and its log's last severe lines.
    echo "   the leader's last lines on standard error:"
    tail -3 "$WORK/logs/${LEADER##*:}/out.log" | sed 's/^/     /'
    # The watchdog says "Thread#<n> block for <s> secs" before it ends the process.
    echo "   its log's last fatal or watchdog lines:"
    grep -rhiE "fatal|abort|block for [0-9]+ secs" "$WORK/logs/${LEADER##*:}" 2> /dev/null | tail -3 | cut -c1-400 |
      sed 's/^/     /' || true
  fi
  echo "   etcd leases ${leases0} -> ${leases1} right after -> $(etcd_leases) ${settle} s later;" \
    "keys under /tarn/qz/ ${keys0} -> $(qz_keys); revision ${rev0} -> $(etcd_revision)"
  if [ "$name" = slot_states ]; then
    echo "   slot records now \"down\": $("${ETCDCTL[@]}" get /tarn/qz/state/slots/ --prefix --print-value-only | grep -c '^down$' || true)" \
      "of $("${ETCDCTL[@]}" get /tarn/qz/state/slots/ --prefix --keys-only | grep -c . || true)"
  fi
  if [ -n "$slots_sampler" ]; then
    touch "$OUT/done-slots"
    wait "$slots_sampler" || true
    end_bystanders "$name"
  fi
  stop_cluster
}

# reply_bombs with <conns> connections (and the tool's other arguments) against a fresh echo server
# (bench/rpc_bench of BUILD_DIR) on ECHO_PORT: its resident and peak memory, whether it survived.
ECHO_PORT=${ECHO_PORT:-8200}
run_echo() {
  local conns=$1
  shift
  [ -x "$BUILD_DIR/bench/rpc_bench" ] || { echo "no $BUILD_DIR/bench/rpc_bench: build the target rpc_bench" >&2; exit 1; }
  : > "$OUT/echo.log"
  "$BUILD_DIR/bench/rpc_bench" --server --port="$ECHO_PORT" >> "$OUT/echo.log" 2>&1 &
  ECHO_PID=$!
  await "$ECHO_PID" "$OUT/echo.log" "listening" 100 0.1
  local rss0
  rss0=$(rss_kb "$ECHO_PID")
  echo "== reply_bombs, $conns connections (echo server 127.0.0.1:$ECHO_PORT, pid $ECHO_PID;" \
    "$(uptime | sed 's/.*load/load/'))"
  "$TOOL" --master="127.0.0.1:$ECHO_PORT" --attack=reply_bombs --conns="$conns" "$@" 2>&1 | sed 's/^/   /' || true
  sleep 5
  local alive=yes
  kill -0 "$ECHO_PID" 2> /dev/null || alive=no
  echo "   echo server alive: $alive; RSS ${rss0} -> $(rss_kb "$ECHO_PID") kB (peak $(hwm_kb "$ECHO_PID") kB)"
  stop_echo
}

# update_loop <secs>: an entity of 65,536 regions, then UpdateEntityVersion of all of them in a loop
# for that long: etcd's growth over the loop (not the creation) and per successful call, against the
# clients' write budgets as the leader has them.
update_loop() {
  "$TOOL" --master="$LEADER" --attack=update_loop --regions=65536 --secs=0
  local t0 db0 rev0 t1 db1 rev1 log calls
  t0=$(date +%s%N) db0=$(etcd_bytes) rev0=$(etcd_revision)
  log=$("$TOOL" --master="$LEADER" --attack=update_loop --regions=65536 --create=false --secs="$1")
  t1=$(date +%s%N) db1=$(etcd_bytes) rev1=$(etcd_revision)
  echo "$log"
  calls=$(sed -n 's/^update_loop: code 0 \([0-9]*\)$/\1/p' <<< "$log")
  calls=${calls:-0}
  local ms=$(((t1 - t0) / 1000000))
  echo "loop of $ms ms: etcd db +$((db1 - db0)) bytes, revision +$((rev1 - rev0));" \
    "$(((db1 - db0) * 1000 / ms)) bytes/s, $(((rev1 - rev0) * 1000 / ms)) revisions/s;" \
    "per answered call (${calls}): $([ "$calls" -gt 0 ] && echo "$(((db1 - db0) / calls)) bytes, $(((rev1 - rev0) / calls)) revisions" || echo "-")"
  echo "budgets: $(console_value qz_client_write_bytes_per_sec); $(console_value qz_client_total_write_bytes_per_sec)"
}
# etcd's unary calls handled so far, "<Range> <Txn>": grpc_server_handled_total of each method, every
# code summed, from etcd's metrics (read over HTTP, so that reading them counts no call).
etcd_calls() {
  curl -s http://127.0.0.1:23790/metrics | awk '/^grpc_server_handled_total\{/ {
    if ($0 ~ /grpc_method="Range"/) range += $NF; else if ($0 ~ /grpc_method="Txn"/) txn += $NF }
    END { printf "%d %d\n", range, txn }'
}
# capacity_trips <label> <capacity_call's arguments...>: etcd's Range and Txn calls of one
# ComputerEntityVersionsCapacity on a quiet cluster, the mean of TRIPS_CALLS (20) calls one after another:
# the masters' own background is a call or two now and then, as many as a call that reads once makes, so
# one call alone would be lost in it. The entity is made and TRIPS_CALLS calls made first (they time the
# pause that follows, and the measured calls find the master past its first of the kind); then etcd's
# calls are counted over as long without a call (the background), and over TRIPS_CALLS more calls; the
# background, scaled to the calls' time, is taken off, and the rest divided among the calls.
TRIPS_CALLS=${TRIPS_CALLS:-20}
capacity_trips() {
  local label=$1 n=$TRIPS_CALLS t0 t1 t2 t3 m0 m1 m2 warm call
  shift
  "$TOOL" --master="$LEADER" --attack=capacity_call --calls=0 "$@"
  t0=$(date +%s%N)
  warm=$("$TOOL" --master="$LEADER" --attack=capacity_call --create=false --calls="$n" "$@")
  t1=$(date +%s%N) m0=$(etcd_calls)
  sleep "$(awk -v ns=$((t1 - t0)) 'BEGIN { print ns / 1e9 }')"
  t2=$(date +%s%N) m1=$(etcd_calls)
  call=$("$TOOL" --master="$LEADER" --attack=capacity_call --create=false --calls="$n" "$@")
  t3=$(date +%s%N) m2=$(etcd_calls)
  echo "$label: first $n calls, the last $(tail -1 <<< "$warm"); measured $n calls," \
    "$(grep -c ' code 0 in ' <<< "$call" || true) answered 0, the last $(tail -1 <<< "$call")"
  awk -v m0="$m0" -v m1="$m1" -v m2="$m2" -v bg=$(((t2 - t1) / 1000000)) -v ms=$(((t3 - t2) / 1000000)) \
    -v label="$label" -v n="$n" 'BEGIN {
      split(m0, a, " "); split(m1, b, " "); split(m2, c, " ")
      br = b[1] - a[1]; bt = b[2] - a[2]; cr = c[1] - b[1]; ct = c[2] - b[2]; f = ms / (bg > 0 ? bg : 1)
      printf "%s: etcd over the %d ms of the %d calls: Range +%d, Txn +%d; over %d ms just before without" \
        " them: Range +%d, Txn +%d\n", label, ms, n, cr, ct, bg, br, bt
      printf "%s: etcd round trips of one call: Range %.1f, Txn %.1f\n", label, (cr - br * f) / n,
        (ct - bt * f) / n }'
}
# The etcd round trips of one ComputerEntityVersionsCapacity listing index 0 of a 1-region entity 200
# times, and one listing the 2,000 indexes of a 2,000-region entity.
etcd_trips() {
  capacity_trips "index 0 listed 200 times" --indexes=200 --distinct=false
  capacity_trips "2000 distinct indexes of a 2000-region entity" --indexes=2000 --distinct=true
}
# console_value <key>: the leader's setting, as `config get` answers it.
console_value() { $CONSOLE config get --"$1" 2>&1 | grep -v '^$' | tail -1; }

# Four reporters of 1,000 thread entries each, then a `perf dump`.
perf_dump() {
  "$TOOL" --master="$LEADER" --attack=perf_reports --reports=4 --bytes=505000 --threads=1000
  echo "leader RSS before the dump $(rss_kb "$LEADER_PID") kB (peak $(hwm_kb "$LEADER_PID") kB)"
  console_timed perf dump
}
# GC on, a GC server of space 1, 64 regions (region_sn 1..64), then an outsider's GetGCServerInfo of
# them; what the console shows of the queued tasks afterwards.
gc_outsider() {
  $CONSOLE icg set --type=gc --switch=on
  $CONSOLE space gcserver add --space-id=1 --servers=127.0.0.50:9060
  "$TOOL" --master="$LEADER" --attack=region_reads --regions=64 --calls=1 --conns=1
  "$TOOL" --master="$LEADER" --attack=gc_outsider --regions=64 --calls=20000 --from=127.0.0.60
  # The tasks the leader holds queued for that GC server (its own listing is gone with the tool).
  echo "console doing gc job ls --gcserver=127.0.0.50:9060: $($CONSOLE doing gc job ls --gcserver=127.0.0.50:9060 2>&1 |
    grep -c '"task_id"' || true) tasks listed"
}

# Reports of a slot server (the cluster's own, 127.0.0.1:9050) of 48 thread stats and 128, 256 and 1,024
# slot stats, every counter set, then a `perf dump`.
real_reports() {
  "$TOOL" --master="$LEADER" --attack=real_reports --from=127.0.0.1 --threads=48 --slot_counts=128,256,1024
  echo "leader RSS before the dump $(rss_kb "$LEADER_PID") kB (peak $(hwm_kb "$LEADER_PID") kB)"
  console_timed perf dump
  echo "leader RSS after the dump $(rss_kb "$LEADER_PID") kB (peak $(hwm_kb "$LEADER_PID") kB)"
}
# 300 Registers of the index server 127.0.0.62:9070: etcd's revision around them, and how often its
# record was written.
idx_registers() {
  local rev0 key=/tarn/qz/register/idxs/127.0.0.62:9070
  rev0=$(etcd_revision)
  "$TOOL" --master="$LEADER" --attack=idx_registers --from=127.0.0.62 --calls=300
  echo "revision ${rev0} -> $(etcd_revision) around the calls; $key written" \
    "$("${ETCDCTL[@]}" get "$key" -w json | jq '.kvs[0].version // 0') times, now" \
    "\"$("${ETCDCTL[@]}" get "$key" --print-value-only)\""
}

T=("$TOOL" --master=LEADER)
CONSOLE_MASTERS=127.0.0.1:9001,127.0.0.1:9002,127.0.0.1:9003
CONSOLE="$BUILD_DIR/tests/sim/tarn_sim_console $CONSOLE_MASTERS"
ALL=(keepalive_flood keepalive_changes slot_states unknown_slots perf conns putkey putkey_addrs partial_frames frame_squatters snappy_bombs region_reads config_set loopback log_flood query_leader gc_status_reads gc_task_reports gc_server_info gc_job_lists entity_lock_leases rollback_keys copy_flood reply_bombs idx_unregisters budget_share update_loop gc_outsider churn idx_streams perf_dump mutex_flood addr_flood recreate_flood real_reports idx_registers host_flood slow_callers etcd_trips)
ATTACKS=("$@")
case ${1:-all} in
  all) ATTACKS=("${ALL[@]}") ;;
  -h|--help) echo "usage: $0 <attack>... | all"; echo "attacks: ${ALL[*]}"; exit 0 ;;
esac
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
    # GC on, a GC server of space 1 that registers and lists no job, then a million region_sn no region
    # has, asked by space 1's slot server.
    gc_server_info) run "$attack" bash -c "$CONSOLE icg set --type=gc --switch=on &&
      $CONSOLE space gcserver add --space-id=1 --servers=127.0.0.50:9060 &&
      ${T[*]} --attack=gc_server_info --gc_server=127.0.0.50:9060 --slot_server=127.0.0.1:9050 --region_sns=1000000" ;;
    # A GC server of space 1 listing a million unknown region_sn on two polls, then nothing on three.
    gc_job_lists) run "$attack" bash -c "$CONSOLE space gcserver add --space-id=1 --servers=127.0.0.50:9060 &&
      ${T[*]} --attack=gc_job_lists --gc_server=127.0.0.50:9060 --region_sns=1000000 --long_polls=2 --polls=5 \
      --pid=LEADER_PID" ;;
    entity_lock_leases) run "$attack" "${T[@]}" --attack=entity_lock_leases --entities=100000 ;;
    rollback_keys) run "$attack" "${T[@]}" --attack=rollback_keys --entities=50000 ;;
    copy_flood) run "$attack" "${T[@]}" --attack=copy_flood --secs=20 --report_conns=32 ;;
    idx_unregisters) SAMPLE=idxs run "$attack" "${T[@]}" --attack=idx_unregisters --conns=8 --secs=20 ;;
    # 150 flooding addresses with 2 calls in flight each; the client creates 4 regions a second, 16 times.
    budget_share) run "$attack" "${T[@]}" --attack=budget_share --addrs=150 --inflight=2 --regions=4 --tries=16 \
      --from=127.0.0.70 ;;
    # The budgets at their defaults (1 MiB/s a client, 2 MiB/s for all); one call may take a minute or more.
    update_loop) SAMPLE=etcd run "$attack" update_loop 120 ;;
    gc_outsider) run "$attack" gc_outsider ;;
    churn) run "$attack" "${T[@]}" --attack=churn --regions=64 --secs=40 --pid=LEADER_PID ;;
    # 32 connections, since one connection holds at most 1024 streams (rpc_max_streams_per_connection).
    idx_streams) SAMPLE=idxs run "$attack" "${T[@]}" --attack=idx_streams --from=127.0.0.61 --streams=32768 --conns=32 \
      --secs=20 ;;
    perf_dump) run "$attack" perf_dump ;;
    # MUTEX_INFLIGHT (300) calls in flight in all over MUTEX_CONNS (32) connections, of an entity of
    # MUTEX_REGIONS (1024) regions, for MUTEX_SECS (20): more keep more loops blocked on the mutex at once.
    mutex_flood) SAMPLE=status run "$attack" "${T[@]}" --attack=mutex_flood --regions="${MUTEX_REGIONS:-1024}" \
      --conns="${MUTEX_CONNS:-32}" --inflight="${MUTEX_INFLIGHT:-300}" --secs="${MUTEX_SECS:-20}" ;;
    # 1,000 addresses each releasing a lock every 0.8 s, a CreateRegionBatch listing index 0 65,536 times at
    # 0 s and 22 s, and a client creating a 4-region entity a second from 5 s on, 20 times.
    addr_flood) SAMPLE=etcd run "$attack" "${T[@]}" --attack=addr_flood --addrs=1000 --period_ms=800 --repeats=65536 \
      --heavy_at=0,22 --regions=4 --tries=20 --client_after=5 --from=127.0.0.72 ;;
    # Two addresses creating an existing 1,024-region entity again for 25 s; a client creates a new one
    # every 3 s.
    recreate_flood) SAMPLE=etcd run "$attack" "${T[@]}" --attack=recreate_flood --regions=1024 --addrs=2 --secs=25 \
      --every_secs=3 --from=127.0.0.73 ;;
    # HOST_CONNS (8) connections from HOST_FROM (127.0.0.91: the bystanders' slot server's host, in space 1;
    # with BYSTANDERS=off name another space server's host, such as 127.0.0.1) each keeping HOST_INFLIGHT
    # (375) ComputerEntityVersionsCapacity calls in flight for HOST_SECS (30), each listing index 0 of a
    # 1-region entity HOST_INDEXES (200) times; a call is given 60 s and awaited 60 s after the end; then
    # the time until a light GetRegion from 127.0.0.96 is answered 0, at most RECOVER_SECS (300).
    host_flood) SAMPLE=status run "$attack" "${T[@]}" --attack=host_flood --from="${HOST_FROM:-${SLOT_BYSTANDER%:*}}" \
      --conns="${HOST_CONNS:-8}" --inflight="${HOST_INFLIGHT:-375}" --indexes="${HOST_INDEXES:-200}" \
      --secs="${HOST_SECS:-30}" --call_timeout_ms=60000 --drain_secs=60 --recover_secs="${RECOVER_SECS:-300}" ;;
    # SLOW_ADDRS (200) addresses each keeping one ComputerEntityVersionsCapacity of SLOW_INDEXES (2000)
    # indexes in flight for SLOW_SECS (30), sent again once answered or refused: index 0 each time of a
    # 1-region entity, or with SLOW_DISTINCT=1 every index of an entity of that many regions (made first);
    # a light client at 127.0.0.74 creates a 4-region entity a second from 5 s on and reads it back, 20
    # times; then the light GetRegion as for host_flood.
    slow_callers) SAMPLE=status run "$attack" "${T[@]}" --attack=slow_callers --addrs="${SLOW_ADDRS:-200}" \
      --indexes="${SLOW_INDEXES:-2000}" --distinct="$([ "${SLOW_DISTINCT:-0}" = 1 ] && echo true || echo false)" \
      --secs="${SLOW_SECS:-30}" --tries=20 --client_after=5 --from=127.0.0.74 --call_timeout_ms=60000 \
      --drain_secs=60 --recover_secs="${RECOVER_SECS:-300}" ;;
    # Without the bystanders, whose calls would be counted with the call's.
    etcd_trips) BYSTANDERS=off run "$attack" etcd_trips ;;
    real_reports) run "$attack" real_reports ;;
    idx_registers) run "$attack" idx_registers ;;
    reply_bombs) for conns in 16 32 48; do run_echo "$conns" --bombs=64 --bytes=33554432 --secs=5; done ;;
    *) echo "unknown attack $attack" >&2; exit 2 ;;
  esac
done
if [ "${#FAILED[@]}" -gt 0 ]; then
  echo "bystanders not served in ${#FAILED[@]} attack(s):"
  printf '  FAIL %s\n' "${FAILED[@]}"
  exit 1
fi
