#!/usr/bin/env bash
# Runs every benchmark of the project in one go (the server and its stores,
# memory through bursts, the lighting loop, start-up) and prints one table:
# each figure, its peer figure from the same run, their ratio and the goal,
# with the load average before and after: ratios are only worth reading from
# a quiet machine (load under 2). The single benchmarks print their own
# detailed tables first.
#
#   bench/run_all.sh [build-dir]      (default: build/bench, Release)
#   BENCH_DURATION_S=10 bench/run_all.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/bench}")
results=$(mktemp "${TMPDIR:-/tmp}/bench_results.XXXXXX")
trap 'rm -f "$results"' EXIT
export BENCH_RESULTS=$results
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

bash "$root/bench/run_server_bench.sh" "$build"
echo
bash "$root/bench/devices_bench.sh" "$build"
echo

# Start-up: the HID bridge's 300 ms wait after its launch is the only fixed
# wait before the server listens.
home=$(mktemp -d "${TMPDIR:-/tmp}/startup_bench.XXXXXX")
startup=$("$root/tests/e2e/isolated_run.sh" "$home" "$root/bench/startup_bench.py" "$build/ondara_manager" 300)
rm -rf "$home"
read -r _ median fastest <<<"$startup"
printf 'start-up to listening, less fixed waits, ms (peer: fastest run)\t%s\t%s\t<= 50 ms\n' \
  "$median" "$fastest" >>"$results"

echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
/usr/bin/python3 - "$results" <<'PY'
import re, sys

def number(text):
    try:
        return float(text)
    except ValueError:
        return None

def met(goal, ours, ratio):
    m = re.match(r"(ratio )?(<=|>=|<|>) ?([\d.]+)", goal)
    if not m:
        return ""
    value = ratio if m.group(1) else ours
    if value is None:
        return ""
    limit = float(m.group(3))
    ok = {"<=": value <= limit, ">=": value >= limit, "<": value < limit, ">": value > limit}[m.group(2)]
    return "met" if ok else "MISSED"

rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
print(f"{'figure':<62}{'ours':>10}{'peer':>10}{'ratio':>8}  {'goal':<16}")
for name, ours, peer, goal in rows:
    o, p = number(ours), number(peer)
    ratio = o / p if o is not None and p else None
    ratio_text = f"{ratio:.2f}" if ratio is not None else ""
    print(f"{name:<62}{ours:>10}{peer:>10}{ratio_text:>8}  {goal:<16}{met(goal, o, ratio)}")
PY
