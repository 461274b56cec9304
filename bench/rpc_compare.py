#!/usr/bin/env python3
"""Runs rpc_bench of two builds in alternation and prints the medians side by side.

    bench/rpc_compare.py OLD_RPC_BENCH NEW_RPC_BENCH [--seconds=3] [--rounds=3] [--anchor] [--anchor_rounds=1]
                         [CASE ...]

A case is "CONNECTIONSxIN_FLIGHT@PAYLOAD" (for example 1x64@16), "stream@PAYLOAD" or "idle@CONNECTIONS".
Each round runs every case with the old build, then with the new one (the next round the new one first),
each against a fresh server of the same build on loopback; the server's CPU is read from /proc through
--server_pid. With --anchor, the one-connection, one-in-flight cases also run the kernel-TCP ping-pong of
the same payload against the server's raw echo end (rpc_bench --anchor), a phase of calls and a phase of
the anchor in turn (which leads alternates from round to round; --anchor_rounds=N makes each such run N
pairs of phases of --seconds each, so that a change of the machine's pace between the two phases of a pair
weighs less), and the table shows the anchor's p50, the call's p50 over it (the median of the pairs') and the
anchor's CPU per round trip on each side. The same binary may be given twice to
measure one build against its anchors only.
"""
import re
import statistics
import subprocess
import sys
import time

DEFAULT_CASES = ["1x64@16", "1x1@16", "4x64@16", "1x64@4096", "1x1@4096", "4x64@4096", "stream@65536"]


def parse(out):
    """The figures of one client run (its summary lines; the per-round lines are skipped)."""
    values = {}
    for line in out.splitlines():
        if line.startswith("round "):
            continue
        pairs = dict((k, float(v)) for k, v in re.findall(r"([\w/]+)=([\d.]+)", line))
        if line.startswith("cpu_us_per"):
            for side in ("client", "server"):
                if side in pairs:
                    values["cpu_" + side] = pairs[side]
        elif line.startswith("anchor "):
            names = {"p50": "anchor_p50", "p99": "anchor_p99", "anchor_client": "anchor_cpu_client",
                     "anchor_server": "anchor_cpu_server"}
            for key, name in names.items():
                if key in pairs:
                    values[name] = pairs[key]
        elif line.startswith("ratio "):
            values["ratio_p50"] = pairs.get("median_of_round_p50_ratios", pairs.get("p50", float("nan")))
        else:
            for key, value in pairs.items():
                values.setdefault(key, value)
            if line.startswith("idle "):
                for side in ("client", "server"):
                    if side in pairs:
                        values["cpu_" + side] = pairs[side]
    return values


def run_case(binary, case, seconds, port, anchor=False, anchor_first=False, anchor_rounds=1):
    server = subprocess.Popen([binary, "--server", "--port=%d" % port], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    first = server.stdout.readline()  # listening
    raw_port = re.search(r"raw_port=(\d+)", first)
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
        if anchor and conns == "1" and inflight == "1" and raw_port:
            args += ["--anchor", "--raw_port=" + raw_port.group(1), "--rounds=%d" % anchor_rounds]
            if anchor_first:
                args.append("--anchor_first")
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    server.terminate()
    server.wait()
    return parse(out), out


def main():
    old, new = sys.argv[1], sys.argv[2]
    seconds, rounds, cases, anchor, anchor_rounds = 3, 3, [], False, 1
    for arg in sys.argv[3:]:
        if arg == "--anchor":
            anchor = True
        elif arg.startswith("--anchor_rounds="):
            anchor_rounds = int(arg.split("=")[1])
        elif arg.startswith("--seconds="):
            seconds = int(arg.split("=")[1])
        elif arg.startswith("--rounds="):
            rounds = int(arg.split("=")[1])
        else:
            cases.append(arg)
    cases = cases or DEFAULT_CASES
    with open("/proc/loadavg") as f:
        print("load average before: " + f.read().strip(), flush=True)
    results = {}
    port = 18700
    for r in range(rounds):
        builds = (("old", old), ("new", new)) if r % 2 == 0 else (("new", new), ("old", old))
        for case in cases:
            for label, binary in builds:
                port += 1
                values, out = run_case(binary, case, seconds, port, anchor, anchor_first=r % 2 == 1,
                                       anchor_rounds=anchor_rounds)
                results.setdefault((case, label), []).append(values)
                print("round %d %s %s: %s" % (r + 1, label, case, " ".join(out.split())), flush=True)
    with open("/proc/loadavg") as f:
        print("load average after: " + f.read().strip(), flush=True)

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
                keys += ["anchor_p50", "ratio_p50", "anchor_cpu_client", "anchor_cpu_server"]
        cells = []
        for key in keys:
            o, n = med(case, "old", key), med(case, "new", key)
            ratio = n / o if o == o and o else float("nan")
            cells.append("%s old=%.1f new=%.1f (%.2fx)" % (key, o, n, ratio))
        print("%-12s %s" % (case, " | ".join(cells)))


if __name__ == "__main__":
    main()
