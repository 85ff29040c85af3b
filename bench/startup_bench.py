#!/usr/bin/python3
"""Start-up time of the manager: from exec to its "gRPC-Web server listening"
line, with the simulated companions of the build, less the fixed waits that
the start-up steps prescribe. Runs the manager a few times one after the
other and prints "startup_ms <median> <fastest>".

  startup_bench.py <manager> <fixed waits ms> [runs]
"""
import os
import signal
import statistics
import subprocess
import sys
import time

manager, fixed_ms = sys.argv[1], float(sys.argv[2])
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
times = []
for _ in range(runs):
    start = time.monotonic()
    process = subprocess.Popen([manager], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    for line in process.stdout:
        if line.startswith(b"gRPC-Web server listening"):
            times.append((time.monotonic() - start) * 1000 - fixed_ms)
            break
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()
    # The companions end with the manager; give their ports a moment.
    time.sleep(0.5)
if len(times) != runs:
    sys.exit("startup_bench: the manager did not reach its listening line")
print(f"startup_ms {statistics.median(times):.1f} {min(times):.1f}")
