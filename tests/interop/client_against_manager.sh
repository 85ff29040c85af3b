#!/usr/bin/env bash
# Starts the built manager in a fresh network namespace with a temporary home
# folder, waits until it listens, runs one outside client against it with
# ONDARA_MANAGER_ADDRESS set, then ends the manager with Ctrl-C. Fails when the
# client fails, or when the manager dies, or does not end with code 0.
# Exits with 77 (skipped) while the manager has no server linked in at all.
#
#   client_against_manager.sh <manager> <client-command> [args...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
start_timeout_s=60
stop_timeout_s=30

if [ "${1:-}" != --inside ]; then
  if (($# < 2)); then
    echo "usage: $0 <manager> <client-command> [args...]" >&2
    exit 2
  fi
  if ! grep -qF "Attempting to start gRPC-Web server on" "$1"; then
    echo "client_against_manager: $1 does not serve the management API yet; skipped"
    exit 77
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/interop.XXXXXX")
  mkdir "$work/home"
  status=0
  "$here/../e2e/isolated_run.sh" "$work/home" "$here/client_against_manager.sh" --inside \
    "$work/manager.log" "$@" || status=$?
  if ((status != 0)); then
    echo "--- manager output ($work/manager.log)"
    cat "$work/manager.log" 2>/dev/null || true
    [ -d "$here/node_modules" ] || echo "$here/node_modules is missing: run scripts/setup"
    exit "$status"
  fi
  rm -rf "$work"
  exit 0
fi

shift
log=$1 manager=$2
shift 2

# The manager leads its own process group; whatever it left behind goes with it.
manager_pid=
stop_manager() {
  [ -z "$manager_pid" ] || kill -KILL -- "-$manager_pid" 2>/dev/null || true
}
trap stop_manager EXIT

# Starts the manager and waits for its address. A loaded machine can keep the
# bridge from listening within the manager's fixed 300 ms, which ends the
# manager; such a start is tried again, up to three times.
address=
for attempt in 1 2 3; do
  # The log exists before the manager starts, so the wait below can read it at once.
  : >"$log"
  # Job control, so that the manager is not started with Ctrl-C ignored, as a
  # shell's background commands otherwise are.
  set -m
  "$manager" >"$log" 2>&1 &
  manager_pid=$!
  set +m
  for ((i = 0; i < start_timeout_s * 10; i++)); do
    address=$(sed -n 's/^gRPC-Web server listening on \([0-9.:]*\)$/\1/p' "$log" | head -n 1)
    [ -n "$address" ] && break 2
    kill -0 "$manager_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$manager_pid" 2>/dev/null; then
    echo "client_against_manager: the manager did not listen within ${start_timeout_s}s" >&2
    exit 1
  fi
  stop_manager
  if ((attempt == 3)) || ! grep -qF "Failed to connect to CommonHid" "$log"; then
    echo "client_against_manager: the manager ended before it listened" >&2
    exit 1
  fi
done

client_status=0
ONDARA_MANAGER_ADDRESS=$address "$@" || client_status=$?

if ! kill -0 "$manager_pid" 2>/dev/null; then
  echo "client_against_manager: the manager died while the client ran" >&2
  exit 1
fi
kill -INT "$manager_pid"
for ((i = 0; i < stop_timeout_s * 10; i++)); do
  kill -0 "$manager_pid" 2>/dev/null || break
  sleep 0.1
done
manager_status=0
if kill -0 "$manager_pid" 2>/dev/null; then
  echo "client_against_manager: the manager did not end within ${stop_timeout_s}s of Ctrl-C" >&2
  manager_status=1
else
  wait "$manager_pid" || manager_status=$?
  if ((manager_status != 0)); then
    echo "client_against_manager: the manager ended with code $manager_status after Ctrl-C" >&2
  fi
fi
trap - EXIT
stop_manager
((client_status == 0)) || exit "$client_status"
exit "$manager_status"
