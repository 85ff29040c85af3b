"""Resident memory of a server process through bursts of HTTP/2 clients.

Prints "<phase> <RSS KiB>" lines: at the start, with N idle HTTP/2
connections open (preface and SETTINGS sent, nothing more), a few seconds
after they closed, with M half-open streams open (request headers without
END_STREAM, spread over connections of 1,000 streams each), and a few
seconds after those closed.

  memory_burst.py <pid> <host> <port> [connections] [streams] [settle seconds]
"""
import socket
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
STREAMS_PER_CONNECTION = 1000


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(prefix, text):
    data = text.encode()
    return bytes(prefix) + bytes([len(data)]) + data


# POST, http, the path, the authority, content-type and te, in HPACK without
# indexing so that every block is the same bytes.
HEADER_BLOCK = (b"\x83\x86" + literal([0x04], "/ondara_manager.OndaraManager/IsRunning")
                + literal([0x01], "127.0.0.1") + literal([0x0F, 0x10], "application/grpc")
                + b"\x00" + literal([], "te") + literal([], "trailers"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def connect(host, port):
    sock = socket.create_connection((host, port))
    sock.sendall(PREFACE + frame(4, 0, 0))
    return sock


def drain(socks):
    # The server's SETTINGS and acknowledgements: read so that no socket's
    # receive buffer fills up and holds the server back.
    for sock in socks:
        sock.setblocking(False)
        try:
            while sock.recv(65536):
                pass
        except BlockingIOError:
            pass


def main():
    pid = int(sys.argv[1])
    host, port = sys.argv[2], int(sys.argv[3])
    connections = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    streams = int(sys.argv[5]) if len(sys.argv) > 5 else 20000
    settle = float(sys.argv[6]) if len(sys.argv) > 6 else 3.0

    print(f"start {rss_kib(pid)}", flush=True)
    socks = [connect(host, port) for _ in range(connections)]
    time.sleep(settle)
    drain(socks)
    print(f"idle_connections {rss_kib(pid)}", flush=True)
    for sock in socks:
        sock.close()
    time.sleep(settle)
    print(f"after_connections {rss_kib(pid)}", flush=True)

    socks = []
    left = streams
    while left > 0:
        count = min(left, STREAMS_PER_CONNECTION)
        sock = connect(host, port)
        sock.sendall(b"".join(frame(1, 0x4, 1 + 2 * i, HEADER_BLOCK) for i in range(count)))
        socks.append(sock)
        left -= count
    time.sleep(settle)
    drain(socks)
    print(f"half_open_streams {rss_kib(pid)}", flush=True)
    for sock in socks:
        sock.close()
    time.sleep(settle)
    print(f"after_streams {rss_kib(pid)}", flush=True)


if __name__ == "__main__":
    main()
