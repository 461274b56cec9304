#!/bin/bash
# Runs rpc_bench of two builds in alternation on the same machine: compare_rpc.sh OLD_BIN NEW_BIN SECONDS CASE...
# A case is "connections:in_flight:payload" or "stream:payload"; every case runs old then new.
set -u
old=$1; new=$2; secs=$3; shift 3
port_base=18400
run_case() {  # bin label case
  local bin=$1 label=$2 c=$3 port=$4
  $bin --server --port=$port > /tmp/cmp_srv_$port.log 2>&1 &
  local spid=$!
  sleep 0.5
  if [[ $c == stream:* ]]; then
    out=$($bin --client --stream --server=127.0.0.1:$port --connections=1 --payload=${c#stream:} --seconds=$secs --server_pid=$spid 2>&1)
  elif [[ $c == idle:* ]]; then
    out=$($bin --client --idle=${c#idle:} --server=127.0.0.1:$port --seconds=$secs --server_pid=$spid 2>&1)
  else
    IFS=: read conns inflight payload <<< "$c"
    out=$($bin --client --server=127.0.0.1:$port --connections=$conns --concurrency=$inflight --payload=$payload --seconds=$secs --server_pid=$spid 2>&1)
  fi
  kill $spid; wait $spid 2>/dev/null
  echo "== $label $c"; echo "$out" | grep -v "^$"
}
i=0
for c in "$@"; do
  i=$((i+2))
  run_case "$old" old "$c" $((port_base+i))
  run_case "$new" new "$c" $((port_base+i+1))
done
