#!/usr/bin/env bash
# Soak: the built manager with 16 simulated USB keyboards streaming lighting
# frames while bench/soak_driver.mjs calls every method in a loop over gRPC
# (HTTP/2) and gRPC-Web (HTTP/1.1). Passes when no call failed, the manager's
# file descriptors and threads are back where they were once the client has
# gone, its resident memory did not grow (the slope of a fit over the run is
# printed), and Shutdown ends it with code 0. Runs in a network namespace of
# its own with a temporary home folder.
#
#   bench/soak.sh [build-dir]                 (default: build/test)
#   SOAK_SECONDS=60 bench/soak.sh             (default: 600)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${SOAK_SECONDS:-600}
devices=16
# Memory growth above this over the run, in KiB per minute, fails the soak.
max_slope_kib_per_min=${SOAK_MAX_SLOPE:-64}

if [ "${1:-}" != --inside ]; then
  build=${1:-$root/build/test}
  if [ ! -d "$root/tests/interop/node_modules" ]; then
    echo "soak: $root/tests/interop/node_modules is missing: run scripts/setup" >&2
    exit 1
  fi
  cmake --build "$build" -j 4 --target ondara_manager companions interop_descriptor_set >/dev/null
  work=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
  mkdir "$work/home"
  status=0
  "$root/tests/e2e/isolated_run.sh" "$work/home" "$root/bench/soak.sh" --inside "$work" \
    "$(realpath "$build")" || status=$?
  if ((status != 0)); then
    echo "soak: failed; the manager's output and the samples are in $work" >&2
    exit "$status"
  fi
  rm -rf "$work"
  exit 0
fi

work=$2 build=$3
export ONDARA_DESCRIPTOR_SET=$build/tests/interop/ondara_manager.binpb
address=127.0.0.1:6015
log=$work/manager.log
record=$work/bridge-record.txt
{
  for ((i = 1; i <= devices; i++)); do echo "device kbd$i keyboard id=$((1000 + i)) mode=screen"; done
  echo "record $record"
} >"$work/bridge.script"

fds() { ls "/proc/$1/fd" | wc -l; }
field() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
driver() { node "$root/bench/soak_driver.mjs" "$@"; }

: >"$log"
set -m
ONDARA_HIDBRIDGE_SCRIPT=$work/bridge.script "$build/ondara_manager" >"$log" 2>"$work/manager.err" &
manager=$!
set +m
trap 'kill -KILL -- "-$manager" 2>/dev/null || true' EXIT
for ((i = 0; i < 600; i++)); do
  grep -q "^gRPC-Web server listening on $address" "$log" && break
  sleep 0.1
done

driver register "$address" "$devices"
# The devices start again once the registering session has gone.
restarted() {
  awk -v n="$devices" '/No client connected/ { seen = 0 } /Detected USB HID Device/ { seen++ }
    END { exit !(seen >= n) }' "$log"
}
wait_for_restart() {
  for ((i = 0; i < 600; i++)); do
    restarted && return 0
    sleep 0.1
  done
  echo "soak: the devices did not start again" >&2
  return 1
}
wait_for_restart
# A short warm-up first: what the manager and its libraries set up once on
# first use (the store's background thread, the reaper's slot for the last
# stopped companion) is then part of the baseline.
driver run "$address" "$devices" 20 >"$work/warm-up.txt" || {
  cat "$work/warm-up.txt"
  exit 1
}
wait_for_restart
fds_before=$(fds "$manager") threads_before=$(field "$manager" Threads)
# What they are, to compare with the end when the counts differ.
snapshot() {
  ls -l "/proc/$manager/fd" | awk 'NR > 1 { print $NF }' | sed 's/[0-9]\+]$/N]/' | sort
  cat /proc/"$manager"/task/*/comm | sort | uniq -c
}
snapshot >"$work/before.txt"

(
  start=$(date +%s.%N)
  while kill -0 "$manager" 2>/dev/null; do
    echo "$(echo "$(date +%s.%N) - $start" | bc) $(field "$manager" VmRSS)"
    sleep 5
  done
) >"$work/rss.txt" &
sampler=$!

frames_start=$(grep -c " SendFeatureReport " "$record" || true)
run_start=$(date +%s.%N)
driver_status=0
driver run "$address" "$devices" "$seconds" | tee "$work/driver.txt" || driver_status=$?
run_end=$(date +%s.%N)
frames_end=$(grep -c " SendFeatureReport " "$record" || true)
kill "$sampler" 2>/dev/null || true

# Once the driver's sessions are gone the devices start again and every
# connection closes; the counts must come back to where they were.
settled=0
for ((i = 0; i < 300; i++)); do
  if (($(fds "$manager") == fds_before && $(field "$manager" Threads) == threads_before)); then
    settled=1
    break
  fi
  sleep 0.1
done
fds_after=$(fds "$manager") threads_after=$(field "$manager" Threads)
snapshot >"$work/after.txt"
if ((settled == 0)); then
  echo "left over (descriptors by target, threads by name; < before, > after):"
  diff "$work/before.txt" "$work/after.txt" || true
fi

driver shutdown "$address"
manager_status=0
wait "$manager" || manager_status=$?

python_status=0
python3 - "$work/rss.txt" "$max_slope_kib_per_min" "$run_start" "$run_end" "$frames_start" \
  "$frames_end" "$devices" "$fds_before" "$fds_after" "$threads_before" "$threads_after" \
  "$manager_status" <<'PY' || python_status=$?
import sys
(rss_file, max_slope, run_start, run_end, frames_start, frames_end, devices, fds_before,
 fds_after, threads_before, threads_after, manager_status) = sys.argv[1:]
samples = [tuple(map(float, line.split())) for line in open(rss_file) if len(line.split()) == 2]
# The first minute warms the allocator and the caches up; the fit is over the rest.
def slope_of(fit):
    n = len(fit)
    mean_t = sum(t for t, _ in fit) / n
    mean_r = sum(r for _, r in fit) / n
    var = sum((t - mean_t) ** 2 for t, _ in fit)
    return (sum((t - mean_t) * (r - mean_r) for t, r in fit) / var * 60) if var else 0.0
fit = [s for s in samples if s[0] >= 60] or samples
n = len(fit)
slope = slope_of(fit)
# Growth that levels off shows as a second half flatter than the whole.
late_slope = slope_of(fit[n // 2:])
duration = float(run_end) - float(run_start)
fps = (int(frames_end) - int(frames_start)) / duration / int(devices)
print(f"duration {duration:.0f} s, {devices} devices, {fps:.1f} frames/s per device")
print(f"RSS KiB: first {int(samples[0][1])}, min {int(min(r for _, r in samples))}, "
      f"max {int(max(r for _, r in samples))}, last {int(samples[-1][1])}; "
      f"slope after the first minute {slope:+.1f} KiB/min over {n} samples, "
      f"{late_slope:+.1f} KiB/min over the second half")
print(f"file descriptors {fds_before} -> {fds_after}, threads {threads_before} -> {threads_after}")
print(f"manager exit code after Shutdown: {manager_status}")
ok = (slope <= float(max_slope) and fds_before == fds_after and threads_before == threads_after
      and manager_status == "0")
print("soak: passed" if ok else "soak: FAILED")
sys.exit(0 if ok else 1)
PY
if [ -s "$work/manager.err" ]; then
  echo "manager standard error ($(wc -l <"$work/manager.err") lines), first lines:"
  head -n 5 "$work/manager.err"
fi
((driver_status == 0 && settled == 1 && python_status == 0))
