#!/usr/bin/env bash
# Streams Screen-mode lighting frames from 1, 4 and 16 simulated USB keyboards
# for a while and reports, per run: frames per second per device, the p50 and
# p99 of each frame period's excess over the 20 ms pause (from the bridge's
# record of the frames it received), the CPU time per frame of the manager's
# device side, its wake-ups per frame per device (returns from epoll_wait and
# timerfd re-arms, counted with perf over the measurement window) and its
# resident memory; beside each, the same figures of a plain grpc++ client
# doing the same work (one thread per device: pause 20 ms, one
# SendFeatureReport). Each run has a network namespace and a temporary home
# folder of its own, so the bridge's fixed port meets nothing. The load
# average is printed before and after: ratios measured on a busy machine
# mislead.
# With BENCH_RESULTS set, the figures are added to that file as
# "name<TAB>ours<TAB>peer<TAB>goal" lines (see bench/run_all.sh).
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
  build=$(realpath -m "${1:-$root/build/bench}")
  build_log=$(mktemp "${TMPDIR:-/tmp}/devices_bench_build.XXXXXX")
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDARA_BUILD_BENCH=ON &&
    cmake --build "$build" -j "${BENCH_JOBS:-4}" --target devices_bench bench_grpc_frame_client \
      hidbridge_host; } >"$build_log" 2>&1; then
    tail -n 40 "$build_log"
    echo "devices_bench: the build failed (whole log: $build_log)" >&2
    exit 1
  fi
  rm -f "$build_log"
  work=$(mktemp -d "${TMPDIR:-/tmp}/devices_bench.XXXXXX")
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  for count in $device_counts; do
    for driver in manager grpc++; do
      mkdir -p "$work/home-$driver-$count"
      if ! "$root/tests/e2e/isolated_run.sh" "$work/home-$driver-$count" "$root/bench/devices_bench.sh" \
            --inside "$work" "$count" "$build/exe/hidbridge_host.exe" "$driver" "$build/bench" "$workers"; then
        echo "devices_bench: the $driver run with $count devices failed; its files are in $work" >&2
        exit 1
      fi
    done
  done
  echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-8s %-9s %-13s %-14s %-14s %-13s %-12s %-12s %-8s\n' devices driver "frames/s/dev" \
    "p50 excess ms" "p99 excess ms" "CPU us/frame" "epoll/frame" "timerfd/frame" "RSS MiB"
  for count in $device_counts; do
    for driver in manager grpc++; do cat "$work/result-$driver-$count.txt"; done
    python3 - "$work/result-manager-$count.txt" "$work/result-grpc++-$count.txt" "$count" <<'PY'
import os, sys
def row(path):
    return [float(w) if w != "n/a" else None for w in open(path).read().split()[2:]]
ours, peer = row(sys.argv[1]), row(sys.argv[2])
count = sys.argv[3]
ratio = lambda i: f"{ours[i] / peer[i]:.2f}" if ours[i] is not None and peer[i] else ""
print(f"{'':<8} {'ratio':<9} {ratio(0):<13} {'':<14} {ratio(2):<14} {ratio(3):<13}")
results = os.environ.get("BENCH_RESULTS")
if results:
    text = lambda v, f: "n/a" if v is None else f"{v:{f}}"
    cpu_goal = "ratio <= 0.2" if count == "16" else "ratio <= 0.25"
    with open(results, "a") as out:
        out.write(f"lighting CPU us/frame, {count} devices\t{ours[3]:.1f}\t{peer[3]:.1f}\t{cpu_goal}\n")
        out.write(f"lighting period excess p99 ms, {count} devices\t{ours[2]:.3f}\t{peer[2]:.3f}\tratio <= 1\n")
        if count == "16":
            out.write(f"lighting period excess p99 ms, 16 devices (peer: grpc++)\t{ours[2]:.3f}\t{peer[2]:.3f}\t<= 1 ms\n")
        out.write(f"epoll_wait returns per frame per device, {count} devices\t{text(ours[4], '.2f')}\t{text(peer[4], '.2f')}\t<= 3\n")
        out.write(f"timer re-arms per frame per device, {count} devices\t{text(ours[5], '.2f')}\t{text(peer[5], '.2f')}\t<= 1\n")
        if count == "16":
            out.write(f"lighting RSS MiB, 16 devices\t{ours[6]:.1f}\t{peer[6]:.1f}\t\n")
PY
  done
  echo "goals: CPU per frame <= 0.25 of grpc++'s (0.2 with 16 devices); p99 excess no worse than"
  echo "grpc++'s and <= 1 ms with 16 devices; <= 3 epoll_wait returns and <= 1 timer re-arm per frame per device"
  rm -rf "$work"
  exit 0
fi

shift
work=$1 count=$2 bridge=$3 driver=$4 bench_dir=$5 workers=$6
script=$work/bridge-$driver-$count.script
record=$work/record-$driver-$count.txt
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

if [ "$driver" = manager ]; then
  command=("$bench_dir/devices_bench" "$bridge_endpoint" "$count" "$duration_s" "$workers")
else
  command=("$bench_dir/bench_grpc_frame_client" 127.0.0.1:3838 "$count" "$duration_s")
fi
"${command[@]}" >"$work/bench-$driver-$count.txt" 2>"$work/stderr-$driver-$count.txt" &
bench_pid=$!
# Wake-ups over the measurement window only, which the driver announces; a
# little shorter than the window, so that the driver's teardown is left out.
wakeups=$work/wakeups-$driver-$count.txt
for ((i = 0; i < 1200; i++)); do
  grep -sqx measuring "$work/stderr-$driver-$count.txt" && break
  kill -0 "$bench_pid" 2>/dev/null || break
  sleep 0.05
done
counted_s=$(python3 -c "print(max(1, $duration_s - 0.5))")
if ! perf stat -x, -o "$wakeups" -p "$bench_pid" \
    -e syscalls:sys_exit_epoll_wait,syscalls:sys_exit_epoll_pwait,syscalls:sys_enter_timerfd_settime \
    -- sleep "$counted_s" >/dev/null 2>&1; then
  : >"$wakeups"
fi
wait "$bench_pid"
kill -TERM "$bridge_pid" 2>/dev/null || true
wait "$bridge_pid" 2>/dev/null || true

python3 - "$work/bench-$driver-$count.txt" "$record" "$count" "$driver" "$wakeups" "$counted_s" \
  >"$work/result-$driver-$count.txt" <<'PY'
import collections, sys

bench_out, record, count, driver = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
wakeups, counted_s = sys.argv[5], float(sys.argv[6])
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
# perf's counts, per frame per device over the frames of the counted time.
counts = collections.Counter()
for line in open(wakeups, encoding="utf-8", errors="replace"):
    fields = line.strip().split(",")
    if len(fields) > 2 and fields[0].isdigit():
        counts["epoll" if "epoll" in fields[2] else "timer"] += int(fields[0])
counted_frames = frames / (end - start) * counted_s
per_frame = lambda n: f"{n / counted_frames:.2f}" if counts else "n/a"
print(f"{count:<8} {driver:<9} {per_device:<13.1f} {percentile(50):<14.3f} {percentile(99):<14.3f} "
      f"{cpu_us:<13.1f} {per_frame(counts['epoll']):<12} {per_frame(counts['timer']):<12} {rss_mib:<8.1f}")
PY
