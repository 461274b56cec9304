#!/usr/bin/env python3
"""Runs rpc_bench of two builds in alternation and prints the medians side by side.

    bench/rpc_compare.py OLD_RPC_BENCH NEW_RPC_BENCH [--seconds=3] [--rounds=3] [CASE ...]

A case is "CONNECTIONSxIN_FLIGHT@PAYLOAD" (for example 1x64@16), "stream@PAYLOAD" or "idle@CONNECTIONS".
Each round runs every case with the old build, then with the new one, each against a fresh server
of the same build on loopback; the server's CPU is read from /proc through --server_pid. With
--anchor, the one-connection, one-in-flight cases also run the kernel-TCP ping-pong of the same
payload (rpc_bench --anchor) and the table shows its p50 and the call's p50 over it.
"""
import re
import statistics
import subprocess
import sys
import time

DEFAULT_CASES = ["1x64@16", "1x1@16", "4x64@16", "1x64@4096", "1x1@4096", "4x64@4096", "stream@65536"]


def run_case(binary, case, seconds, port, anchor=False):
    server = subprocess.Popen([binary, "--server", "--port=%d" % port], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    server.stdout.readline()  # listening
    time.sleep(0.3)
    base = [binary, "--client", "--server=127.0.0.1:%d" % port, "--seconds=%d" % seconds,
            "--server_pid=%d" % server.pid]
    if case.startswith("stream@"):
        args = base + ["--stream", "--connections=1", "--payload=" + case.split("@")[1]]
    elif case.startswith("idle@"):
        args = base + ["--idle=" + case.split("@")[1]]
    else:
        shape, payload = case.split("@")
        conns, inflight = shape.split("x")
        args = base + ["--connections=" + conns, "--concurrency=" + inflight, "--payload=" + payload]
        if anchor and conns == "1" and inflight == "1":
            args.append("--anchor")
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    server.terminate()
    server.wait()
    values = {}
    for key, value in re.findall(r"([\w/]+)=([\d.]+)", out):
        values.setdefault(key, float(value))
    for key, value in re.findall(r"(client|server)=([\d.]+)", out):
        values["cpu_" + key] = float(value)
    for line in out.splitlines():
        if line.startswith("anchor "):
            for key, value in re.findall(r"(p50|p99|cpu_us_per_round_trip)=([\d.]+)", line):
                values["anchor_" + key] = float(value)
        elif line.startswith("ratio "):
            values["ratio_p50"] = float(re.search(r"p50=([\d.]+)", line).group(1))
    return values, out


def main():
    old, new = sys.argv[1], sys.argv[2]
    seconds, rounds, cases, anchor = 3, 3, [], False
    for arg in sys.argv[3:]:
        if arg == "--anchor":
            anchor = True
        elif arg.startswith("--seconds="):
            seconds = int(arg.split("=")[1])
        elif arg.startswith("--rounds="):
            rounds = int(arg.split("=")[1])
        else:
            cases.append(arg)
    cases = cases or DEFAULT_CASES
    results = {}
    port = 18700
    for r in range(rounds):
        for case in cases:
            for label, binary in (("old", old), ("new", new)):
                port += 1
                values, out = run_case(binary, case, seconds, port, anchor)
                results.setdefault((case, label), []).append(values)
                print("round %d %s %s: %s" % (r + 1, label, case, " ".join(out.split())), flush=True)

    def med(case, label, key):
        vals = [v[key] for v in results[(case, label)] if key in v]
        return statistics.median(vals) if vals else float("nan")

    print()
    for case in cases:
        if case.startswith("stream@"):
            keys = ["MB/s", "cpu_client", "cpu_server"]
        elif case.startswith("idle@"):
            keys = ["cpu_client", "cpu_server"]
        else:
            keys = ["qps", "p50", "p99", "cpu_server", "cpu_client"]
            if anchor and case.startswith("1x1@"):
                keys += ["anchor_p50", "ratio_p50", "anchor_cpu_us_per_round_trip"]
        cells = []
        for key in keys:
            o, n = med(case, "old", key), med(case, "new", key)
            ratio = n / o if o else float("nan")
            cells.append("%s old=%.1f new=%.1f (%.2fx)" % (key, o, n, ratio))
        print("%-12s %s" % (case, " | ".join(cells)))


if __name__ == "__main__":
    main()
