#!/usr/bin/env bash
# Measures the manager's server with h2load against IsRunning, beside a grpc++
# server with the same method, in one run on this machine: requests per second
# and latency (p50 and p99 from h2load's per-request log) for each load shape,
# their ratio, gRPC-Web over HTTP/1.1 on one connection beside native gRPC
# over HTTP/2, and the idle manager's resident memory. With BENCH_RESULTS set,
# the figures are added to that file as "name<TAB>ours<TAB>peer<TAB>goal"
# lines (see bench/run_all.sh). Both servers run in a network namespace of their own with a temporary
# home folder, so the fixed port meets nothing else.
#
#   bench/run_server_bench.sh [build-dir]      (default: build/bench, Release)
#   BENCH_DURATION_S=10 bench/run_server_bench.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
duration_s=${BENCH_DURATION_S:-5}
warm_up_s=${BENCH_WARM_UP_S:-1}
reference_port=7015
path=/ondara_manager.OndaraManager/IsRunning

if [ "${1:-}" != --inside ]; then
  build=$(realpath -m "${1:-$root/build/bench}")
  build_log=$(mktemp "${TMPDIR:-/tmp}/server_bench_build.XXXXXX")
  # The whole tree: the manager starts its companions from the build's exe/ folder.
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDARA_BUILD_BENCH=ON &&
    cmake --build "$build" -j "${BENCH_JOBS:-4}"; } >"$build_log" 2>&1; then
    tail -n 40 "$build_log"
    echo "run_server_bench: the build failed (whole log: $build_log)" >&2
    exit 1
  fi
  rm -f "$build_log"
  if ! grep -qF "Attempting to start gRPC-Web server on" "$build/ondara_manager"; then
    echo "run_server_bench: $build/ondara_manager does not serve the management API yet" >&2
    exit 1
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/server_bench.XXXXXX")
  mkdir "$work/home"
  status=0
  "$root/tests/e2e/isolated_run.sh" "$work/home" "$root/bench/run_server_bench.sh" --inside "$work" \
    "$build/ondara_manager" "$build/bench/bench_grpc_reference_server" "${BENCH_RESULTS:-}" \
    "$build/bench/bench_store_load_client" || status=$?
  if ((status != 0)); then
    echo "--- manager output"
    cat "$work/manager.log" 2>/dev/null || true
    exit "$status"
  fi
  rm -rf "$work"
  exit 0
fi

shift
work=$1 manager=$2 reference=$3 results_file=$4 store_client=$5
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# wait_for_line <log> <sed pattern printing the address> <pid>
wait_for_line() {
  local log=$1 pattern=$2 pid=$3 found
  for ((i = 0; i < 600; i++)); do
    found=$(sed -n "$pattern" "$log" | head -n 1)
    if [ -n "$found" ]; then
      echo "$found"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run_server_bench: no listen line in $log" >&2
  return 1
}

set -m
"$manager" >"$work/manager.log" 2>&1 &
manager_pid=$!
pids+=("$manager_pid")
"$reference" "127.0.0.1:$reference_port" >"$work/reference.log" 2>&1 &
reference_pid=$!
pids+=("$reference_pid")
set +m

manager_address=$(wait_for_line "$work/manager.log" 's/^gRPC-Web server listening on \([0-9.:]*\)$/\1/p' "$manager_pid")
reference_address=$(wait_for_line "$work/reference.log" 's/^reference server listening on \([0-9.:]*\)$/\1/p' "$reference_pid")

rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$1/status"; }

# Let the start-up settle (companions, default features) before reading memory.
sleep 2
idle_rss=$(rss_kib "$manager_pid")
reference_idle_rss=$(rss_kib "$reference_pid")

# Both servers must really answer the call, not just send HTTP 200.
/usr/bin/python3 - "$manager_address" "$reference_address" <<'PY'
import sys, grpc
for address in sys.argv[1:]:
    with grpc.insecure_channel(address) as channel:
        call = channel.unary_unary("/ondara_manager.OndaraManager/IsRunning",
                                   request_serializer=lambda b: b, response_deserializer=lambda b: b)
        reply = call(b"", timeout=30)
        assert reply == b"", f"{address}: unexpected reply {reply!r}"
PY

# One gRPC message of length zero: the encoded Empty request.
printf '\0\0\0\0\0' >"$work/empty_request.bin"

# run_load <address> <clients> <streams per client> <log> [h2load options]
run_load() {
  local address=$1 clients=$2 streams=$3 log=$4 threads
  shift 4
  threads=$((clients < 4 ? clients : 4))
  h2load -c "$clients" -m "$streams" -t "$threads" -D "$duration_s" --warm-up-time="$warm_up_s" \
    --data="$work/empty_request.bin" --log-file="$log.requests" "$@" "http://$address$path" >"$log"
}
grpc_headers=(-H "content-type: application/grpc" -H "te: trailers")
# The same message in a gRPC-Web body, as a browser sends it over HTTP/1.1.
grpc_web_headers=(--h1 -H "content-type: application/grpc-web+proto" -H "x-grpc-web: 1")

shapes=("1 1" "1 10" "10 10")
results=()
for shape in "${shapes[@]}"; do
  read -r clients streams <<<"$shape"
  for server in manager reference; do
    address=$manager_address
    [ "$server" = reference ] && address=$reference_address
    log="$work/h2load_${server}_${clients}x${streams}.txt"
    run_load "$address" "$clients" "$streams" "$log" "${grpc_headers[@]}"
    results+=("$server $clients $streams $log")
  done
done
web_log="$work/h2load_manager_grpc_web_h1.txt"
run_load "$manager_address" 1 1 "$web_log" "${grpc_web_headers[@]}"
loaded_rss=$(rss_kib "$manager_pid")
kill -0 "$manager_pid" || { echo "run_server_bench: the manager died under load" >&2; exit 1; }

# Memory through bursts of clients, then IsRunning while the stores work.
/usr/bin/python3 "$root/bench/memory_burst.py" "$manager_pid" "${manager_address%:*}" "${manager_address##*:}" \
  >"$work/memory_burst.txt"
"$store_client" "$manager_address" "$duration_s" >"$work/store_load.txt"
sleep 3
echo "after_store_load $(rss_kib "$manager_pid")" >>"$work/memory_burst.txt"
kill -0 "$manager_pid" || { echo "run_server_bench: the manager died in the bursts" >&2; exit 1; }

/usr/bin/python3 - "$results_file" "$web_log" "$work/store_load.txt" "$work/memory_burst.txt" "$idle_rss" "$reference_idle_rss" "$loaded_rss" "${results[@]}" <<'PY'
import re, statistics, sys

results_file, web_log, store_log, burst_log = sys.argv[1:5]
idle_rss, reference_idle_rss, loaded_rss = (int(v) for v in sys.argv[5:8])

def summary(log):
    text = open(log).read()
    rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", text).group(1))
    done = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored", text)
    total, succeeded, failed, errored = (int(done.group(i)) for i in (1, 3, 4, 5))
    durations = sorted(int(line.split("\t")[2]) for line in open(log + ".requests") if line.strip())
    pct = lambda p: durations[min(len(durations) - 1, int(p * len(durations)))] if durations else float("nan")
    mean = statistics.fmean(durations) if durations else float("nan")
    return dict(rps=rps, mean=mean, p50=pct(0.50), p99=pct(0.99), bad=failed + errored + (total - succeeded - failed - errored))

rows = {}
for entry in sys.argv[8:]:
    server, clients, streams, log = entry.split(" ", 3)
    rows[(server, clients, streams)] = summary(log)

print(f"{'load':<25}{'server':<10}{'req/s':>12}{'mean us':>10}{'p50 us':>9}{'p99 us':>9}{'not ok':>8}")
shapes = sorted({(c, s) for _, c, s in rows}, key=lambda k: (int(k[0]), int(k[1])))
for clients, streams in shapes:
    label = f"{clients} client{'s' if clients != '1' else ''} x {streams} stream{'s' if streams != '1' else ''}"
    for server in ("manager", "reference"):
        r = rows[(server, clients, streams)]
        name = "manager" if server == "manager" else "grpc++"
        print(f"{label:<25}{name:<10}{r['rps']:>12.0f}{r['mean']:>10.0f}{r['p50']:>9}{r['p99']:>9}{r['bad']:>8}")
        label = ""
    m, g = rows[("manager", clients, streams)], rows[("reference", clients, streams)]
    print(f"{'':<25}{'ratio':<10}{m['rps'] / g['rps']:>12.2f}{m['mean'] / g['mean']:>10.2f}"
          f"{m['p50'] / g['p50']:>9.2f}{m['p99'] / g['p99']:>9.2f}   (manager / grpc++)")
web, native = summary(web_log), rows[("manager", "1", "1")]
print(f"{'gRPC-Web HTTP/1.1 1 x 1':<25}{'manager':<10}{web['rps']:>12.0f}{web['mean']:>10.0f}"
      f"{web['p50']:>9}{web['p99']:>9}{web['bad']:>8}")
print(f"{'':<25}{'ratio':<10}{web['rps'] / native['rps']:>12.2f}   (gRPC-Web HTTP/1.1 / gRPC HTTP/2, 1 x 1)")
print()
store = {}
for line in open(store_log):
    name, probes, p50, p99, worst, calls = line.split()
    store[name] = dict(probes=int(probes), p50=float(p50), p99=float(p99), max=float(worst), calls=int(calls))
print(f"{'IsRunning while':<25}{'probes':>8}{'p50 ms':>10}{'p99 ms':>10}{'max ms':>10}{'store calls':>13}")
for name, label in (("idle", "idle"), ("inserts", "16 clients insert"), ("listings", "40 MB listings")):
    r = store[name]
    print(f"{label:<25}{r['probes']:>8}{r['p50']:>10.3f}{r['p99']:>10.3f}{r['max']:>10.3f}{r['calls']:>13}")
print()
burst = {line.split()[0]: int(line.split()[1]) for line in open(burst_log)}
print("resident memory through bursts (MiB): " + ", ".join(
    f"{name} {kib / 1024:.1f}" for name, kib in burst.items()))
per_connection = (burst["idle_connections"] - burst["start"]) / 2000
print(f"  {per_connection:.1f} KiB per idle connection; back within "
      f"{(burst['after_streams'] - burst['start']) / 1024:.1f} MiB of the start after the bursts, "
      f"{(burst['after_store_load'] - burst['start']) / 1024:.1f} MiB 3 s after the store load")
print()
if results_file:
    with open(results_file, "a") as out:
        for clients, streams in shapes:
            m, g = rows[("manager", clients, streams)], rows[("reference", clients, streams)]
            goal = "ratio >= 1.5" if (clients, streams) == ("1", "1") else "ratio > 1"
            out.write(f"IsRunning req/s, {clients} x {streams}\t{m['rps']:.0f}\t{g['rps']:.0f}\t{goal}\n")
            out.write(f"IsRunning p99 us, {clients} x {streams}\t{m['p99']}\t{g['p99']}\tratio < 1\n")
        out.write(f"gRPC-Web HTTP/1.1 req/s, 1 x 1 (peer: our HTTP/2)\t{web['rps']:.0f}\t{native['rps']:.0f}\tratio >= 0.7\n")
        out.write(f"IsRunning p99 ms, 16 clients inserting (peer: idle)\t{store['inserts']['p99']:.2f}\t{store['idle']['p99']:.2f}\t< 5 ms\n")
        out.write(f"IsRunning p99 ms, 40 MB listings (peer: idle)\t{store['listings']['p99']:.2f}\t{store['idle']['p99']:.2f}\t< 5 ms\n")
        out.write(f"KiB per idle HTTP/2 connection\t{per_connection:.1f}\t\t<= 16 KiB\n")
        out.write(f"RSS MiB above the start after the bursts\t{(burst['after_streams'] - burst['start']) / 1024:.1f}\t\t<= 2 MiB\n")
        out.write(f"RSS MiB above the start after the store load\t{(burst['after_store_load'] - burst['start']) / 1024:.1f}\t\t<= 2 MiB\n")
        out.write(f"idle RSS MiB (peer: grpc++ server)\t{idle_rss / 1024:.1f}\t{reference_idle_rss / 1024:.1f}\t< 10 MiB\n")
print(f"resident memory: idle manager {idle_rss / 1024:.1f} MiB ({idle_rss} KiB), "
      f"idle grpc++ server {reference_idle_rss / 1024:.1f} MiB, manager after the load {loaded_rss / 1024:.1f} MiB")
PY
