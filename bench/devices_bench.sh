#!/usr/bin/env bash
# Streams Screen-mode lighting frames from 1, 4 and 16 simulated USB keyboards
# for a while and reports, per run: frames per second per device, the p50 and
# p99 of each frame period's excess over the 20 ms pause (from the bridge's
# record of the frames it received), the CPU time per frame of the manager's
# device side and its resident memory. Each run has a network namespace and a
# temporary home folder of its own, so the bridge's fixed port meets nothing.
#
#   bench/devices_bench.sh [build-dir]          (default: build/bench, Release)
#   BENCH_DURATION_S=10 BENCH_DEVICES="1 4 16" bench/devices_bench.sh
#   BENCH_WORKERS=2 bench/devices_bench.sh      (runtime workers; default: the manager's)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
duration_s=${BENCH_DURATION_S:-10}
device_counts=${BENCH_DEVICES:-1 4 16}
workers=${BENCH_WORKERS:-0}
bridge_endpoint=http://127.0.0.1:3838

if [ "${1:-}" != --inside ]; then
  build=${1:-$root/build/bench}
  build_log=$(mktemp "${TMPDIR:-/tmp}/devices_bench_build.XXXXXX")
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDARA_BUILD_BENCH=ON &&
    cmake --build "$build" -j "$(nproc)" --target devices_bench hidbridge_host; } >"$build_log" 2>&1; then
    tail -n 40 "$build_log"
    echo "devices_bench: the build failed (whole log: $build_log)" >&2
    exit 1
  fi
  rm -f "$build_log"
  work=$(mktemp -d "${TMPDIR:-/tmp}/devices_bench.XXXXXX")
  for count in $device_counts; do
    mkdir -p "$work/home-$count"
    if ! "$root/tests/e2e/isolated_run.sh" "$work/home-$count" "$root/bench/devices_bench.sh" --inside \
          "$work" "$count" "$build/exe/hidbridge_host.exe" "$build/bench/devices_bench" "$workers"; then
      echo "devices_bench: the run with $count devices failed; its files are in $work" >&2
      exit 1
    fi
  done
  printf '%-8s %-14s %-14s %-14s %-14s %-10s\n' devices "frames/s/dev" "p50 excess ms" "p99 excess ms" \
    "CPU us/frame" "RSS MiB"
  for count in $device_counts; do cat "$work/result-$count.txt"; done
  echo "goals: p99 excess <= 1 ms, CPU <= 20 us per frame, RSS < 12 MiB with 16 devices"
  rm -rf "$work"
  exit 0
fi

shift
work=$1 count=$2 bridge=$3 bench=$4 workers=$5
script=$work/bridge-$count.script
record=$work/record-$count.txt
{
  for ((i = 1; i <= count; i++)); do echo "device kbd$i keyboard id=$((1000 + i)) mode=screen"; done
  echo "record $record"
} >"$script"

ONDARA_HIDBRIDGE_SCRIPT=$script "$bridge" 2>/dev/null &
bridge_pid=$!
trap 'kill -KILL "$bridge_pid" 2>/dev/null || true' EXIT
for ((i = 0; i < 100; i++)); do
  (exec 3<>/dev/tcp/127.0.0.1/3838) 2>/dev/null && break
  sleep 0.1
done

"$bench" "$bridge_endpoint" "$count" "$duration_s" "$workers" >"$work/bench-$count.txt"
kill -TERM "$bridge_pid" 2>/dev/null || true
wait "$bridge_pid" 2>/dev/null || true

python3 - "$work/bench-$count.txt" "$record" "$count" >"$work/result-$count.txt" <<'PY'
import collections, sys

bench_out, record, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
values = {}
for line in open(bench_out, encoding="utf-8", errors="replace"):
    words = line.split()
    if words and words[0] in ("window", "cpu_seconds", "rss_kib"):
        values[words[0]] = [float(w) for w in words[1:]]
start, end = values["window"]
times = collections.defaultdict(list)
for line in open(record, encoding="utf-8", errors="replace"):
    words = line.split()
    if len(words) < 4 or words[1] != "SendFeatureReport":
        continue
    fields = dict(w.split("=", 1) for w in words[2:] if "=" in w)
    # A Screen frame: report id 6, then 0x0E.
    if fields.get("data", "").startswith("060e") and start <= float(words[0]) <= end:
        times[fields["path"]].append(float(words[0]))
if len(times) != count:
    sys.exit(f"expected frames from {count} devices, found {len(times)}")
excess = []
for stamps in times.values():
    stamps.sort()
    excess += [(b - a - 0.020) * 1000 for a, b in zip(stamps, stamps[1:])]
excess.sort()
def percentile(p):
    return excess[min(len(excess) - 1, int(p / 100 * len(excess)))]
frames = sum(len(s) for s in times.values())
per_device = frames / count / (end - start)
cpu_us = values["cpu_seconds"][0] / frames * 1e6
rss_mib = values["rss_kib"][0] / 1024
print(f"{count:<8} {per_device:<14.1f} {percentile(50):<14.3f} {percentile(99):<14.3f} "
      f"{cpu_us:<14.1f} {rss_mib:<10.1f}")
PY
