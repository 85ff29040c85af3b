"""A raw HTTP/1.1 gRPC-Web peer of a running manager, for the server tests.

    web_session_client.py pipelined
        Opens a session with a gRPC-Web StartClientMonitoring call followed,
        before any reply, by a next request with a 128 KiB body; prints
        "session" once the session's item has come, then closes.

    web_session_client.py bound <count>
        Holds <count> sessions open, one a connection, then tries one
        connection more; prints "refused" when the manager closes it without
        a reply (else "served"). Closes every held connection and prints
        "served again" once a new session has been opened, within 60 s.

Exit code 2 when the manager cannot be reached.
"""

import re
import resource
import socket
import sys
import time

ADDRESS = ("127.0.0.1", 6015)
UUID = re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")


def request(path, body):
    head = (
        f"POST {path} HTTP/1.1\r\nhost: 127.0.0.1\r\n"
        "content-type: application/grpc-web+proto\r\n"
        f"content-length: {len(body)}\r\n\r\n"
    )
    return head.encode() + body


SESSION = request("/ondara_manager.OndaraManager/StartClientMonitoring", b"\0\0\0\0\0")


def connect():
    for _ in range(300):
        try:
            return socket.create_connection(ADDRESS, timeout=60)
        except OSError:
            time.sleep(0.2)
    sys.exit(2)


def session_item(sock):
    """True once the session's item has come; False when the manager closed."""
    received = b""
    while not UUID.search(received):
        try:
            chunk = sock.recv(65536)
        except OSError:
            return False
        if not chunk:
            return False
        received += chunk
    return True


def open_session(extra=b""):
    sock = connect()
    try:
        sock.sendall(SESSION + extra)
    except OSError:
        sock.close()
        return None
    if session_item(sock):
        return sock
    sock.close()
    return None


def pipelined():
    next_request = request("/ondara_manager.OndaraManager/IsRunning", b"x" * (128 * 1024))
    sock = open_session(next_request)
    if sock is None:
        return 1
    print("session", flush=True)
    sock.close()
    return 0


def bound(count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = count + 256
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    held = []
    for _ in range(count):
        sock = open_session()
        if sock is None:
            print("a held session failed", flush=True)
            return 1
        held.append(sock)
    print("refused" if open_session() is None else "served", flush=True)
    for sock in held:
        sock.close()
    until = time.monotonic() + 60
    while time.monotonic() < until:
        sock = open_session()
        if sock is not None:
            print("served again", flush=True)
            sock.close()
            return 0
        time.sleep(0.2)
    return 1


def main():
    if sys.argv[1] == "pipelined":
        return pipelined()
    return bound(int(sys.argv[2]))


if __name__ == "__main__":
    sys.exit(main())
