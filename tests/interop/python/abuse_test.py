"""Hostile local clients against the running manager, with Debian's grpcio as
the user interface beside them: a crowd of connections that send nothing or
only part of a handshake, header blocks that decompress a thousandfold, a
request hidden in the body of another, HEADERS on a closed stream. The user
interface must be served all along, and its monitoring stream stay open.

Run with /usr/bin/python3 (Debian's grpcio). Prints the user interface's call
times during each attack.
"""

import os
import resource
import selectors
import socket
import statistics
import time
import unittest

import grpc

SERVICE = "ondara_manager.OndaraManager"
ADDRESS = os.environ["ONDARA_MANAGER_ADDRESS"]
HOST, PORT = ADDRESS.rsplit(":", 1)[0], int(ADDRESS.rsplit(":", 1)[1])
CALL_TIMEOUT_S = 10
# The server's handshake deadline is ten seconds, and it sweeps once a
# second; this leaves room for a loaded machine.
SILENT_GONE_WITHIN_S = 60

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, GOAWAY = 0x0, 0x1, 0x4, 0x7
END_STREAM, END_HEADERS = 0x1, 0x4
PROTOCOL_ERROR, ENHANCE_YOUR_CALM = 0x1, 0xB


def frame(kind, flags, stream, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big")
            + payload)


def literal(name, value):
    """A header field that neither uses nor changes the compression table."""
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request_block(method="IsRunning"):
    path = f"/{SERVICE}/{method}".encode()
    return (b"\x83\x86" + literal(b":path", path) + literal(b":authority", b"manager")
            + literal(b"content-type", b"application/grpc") + literal(b"te", b"trailers"))


EMPTY_MESSAGE = b"\0\0\0\0\0"


def connect():
    sock = socket.create_connection((HOST, PORT), timeout=CALL_TIMEOUT_S)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_frames(sock, wanted, timeout=CALL_TIMEOUT_S):
    """Frames until `wanted(kind, flags, stream, payload)` holds; that frame,
    or None once the server has closed or the time is up."""
    end = time.monotonic() + timeout
    buffer = b""
    while time.monotonic() < end:
        while len(buffer) >= 9:
            length = int.from_bytes(buffer[:3], "big")
            if len(buffer) < 9 + length:
                break
            found = (buffer[3], buffer[4], int.from_bytes(buffer[5:9], "big") & 0x7FFFFFFF,
                     buffer[9:9 + length])
            buffer = buffer[9 + length:]
            if wanted(*found):
                return found
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        buffer += chunk
    return None


def goaway_code(sock):
    found = read_frames(sock, lambda kind, *_: kind == GOAWAY)
    return None if found is None else int.from_bytes(found[3][4:8], "big")


def closed_by_server(sock):
    """Reads what is there without waiting; True at the end of the stream."""
    try:
        while True:
            if not sock.recv(65536, socket.MSG_DONTWAIT):
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def identity(data):
    return data


def own_channel():
    """A channel with a connection of its own, not one shared with others."""
    return grpc.insecure_channel(ADDRESS, options=[("grpc.use_local_subchannel_pool", 1)])


class Ui:
    """The user interface: a channel held open with its monitoring stream, and
    calls on that channel or on a connection of their own, each timed."""

    def __init__(self):
        self.channel = own_channel()
        self.stream = self.channel.unary_stream(f"/{SERVICE}/StartClientMonitoring",
                                                request_serializer=identity,
                                                response_deserializer=identity)(b"")
        next(self.stream)
        self.times = {"held channel": [], "new connection": []}
        self.failures = 0

    def close(self):
        self.stream.cancel()
        self.channel.close()

    def _call(self, channel, into):
        is_running = channel.unary_unary(f"/{SERVICE}/IsRunning", request_serializer=identity,
                                         response_deserializer=identity)
        start = time.monotonic()
        try:
            is_running(b"", timeout=CALL_TIMEOUT_S)
            self.times[into].append(time.monotonic() - start)
        except grpc.RpcError:
            self.failures += 1

    def call(self):
        self._call(self.channel, "held channel")
        with own_channel() as fresh:
            self._call(fresh, "new connection")

    def report(self, attack):
        for kind, times in self.times.items():
            if times:
                print(f"{attack}: user interface on a {kind}: {len(times)} calls, median "
                      f"{statistics.median(times) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms",
                      flush=True)


class AbuseTest(unittest.TestCase):
    def setUp(self):
        self.ui = Ui()
        self.addCleanup(self.ui.close)

    def tearDown(self):
        self.assertEqual(self.ui.failures, 0)
        self.assertFalse(self.ui.stream.done(), "the monitoring stream was closed")

    def test_a_crowd_at_the_bound_leaves_room_and_its_silent_part_is_closed(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        settled = PREFACE + frame(SETTINGS, 0, 0)
        kinds = [b"", b"POST /x HTTP/1.1\r\nHost: x\r\n", PREFACE, PREFACE[:10], settled]
        selector = selectors.DefaultSelector()
        crowd = []
        for i in range(4096):
            try:
                sock = connect()
            except OSError:
                break
            sock.sendall(kinds[i % len(kinds)])
            sock.setblocking(False)
            crowd.append((kinds[i % len(kinds)], sock, time.monotonic()))
            if i % 200 == 199:
                self.ui.call()
        self.addCleanup(lambda: [sock.close() for _, sock, _ in crowd])
        silent = {sock: opened for kind, sock, opened in crowd if kind != settled}
        for sock in silent:
            selector.register(sock, selectors.EVENT_READ)
        held = []
        end = time.monotonic() + SILENT_GONE_WITHIN_S
        while silent and time.monotonic() < end:
            for key, _ in selector.select(timeout=1):
                if closed_by_server(key.fileobj):
                    held.append(time.monotonic() - silent.pop(key.fileobj))
                    selector.unregister(key.fileobj)
            self.ui.call()
        self.assertEqual(len(silent), 0, "silent connections held past their deadline")
        # The settled ones have no deadline: only room for a newcomer closes one.
        open_settled = sum(1 for kind, sock, _ in crowd
                           if kind == settled and not closed_by_server(sock))
        self.assertGreater(open_settled, 0)
        print(f"crowd of {len(crowd)}: silent connections held {min(held):.1f} to "
              f"{max(held):.1f} s; {open_settled} settled ones still open", flush=True)
        self.ui.report("crowd")

    def test_hpack_bombs_are_refused_and_their_connections_calmed(self):
        # One 4,000-byte field into the compression table, then 4,000
        # one-byte references to it: 16 MB of header list a block.
        length = bytes([(4000 - 127) & 0x7F | 0x80, (4000 - 127) >> 7])
        index = request_block() + b"\x40\x06x-bomb\x7f" + length + b"b" * 4000
        references = bytes([0x80 | 62]) * 4000
        bomb = request_block() + references
        for _ in range(10):
            attackers = []
            for _ in range(4):
                sock = connect()
                wire = PREFACE + frame(SETTINGS, 0, 0)
                for stream, block in [(1, index + references), (3, bomb), (5, bomb), (7, bomb)]:
                    wire += (frame(HEADERS, END_HEADERS, stream, block)
                             + frame(DATA, END_STREAM, stream, EMPTY_MESSAGE))
                sock.sendall(wire)
                attackers.append(sock)
            self.ui.call()
            for sock in attackers:
                self.assertEqual(goaway_code(sock), ENHANCE_YOUR_CALM)
                sock.close()
        self.ui.report("HPACK bombs")

    def test_a_request_hidden_in_a_body_never_runs(self):
        hidden = (f"POST /{SERVICE}/GetVersion HTTP/1.1\r\nhost: x\r\n"
                  "content-type: application/grpc-web\r\ncontent-length: 5\r\n\r\n").encode()
        hidden += EMPTY_MESSAGE
        for coding in [b"xchunked", b"chunked, chunked", b"chunked;q=1", b"identity", b"gzip"]:
            with self.subTest(coding=coding):
                sock = connect()
                sock.sendall(f"POST /{SERVICE}/IsRunning HTTP/1.1\r\nhost: x\r\n".encode()
                             + b"content-type: application/grpc-web\r\ntransfer-encoding: " + coding
                             + b"\r\n\r\n" + hidden)
                reply = b""
                while chunk := sock.recv(65536):
                    reply += chunk
                sock.close()
                self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), reply)
                self.assertEqual(reply.count(b"HTTP/1.1 "), 1, reply)
        self.ui.call()
        self.ui.report("hidden request")

    def test_headers_on_a_closed_stream_end_the_connection(self):
        sock = connect()
        request = (frame(HEADERS, END_HEADERS, 1, request_block())
                   + frame(DATA, END_STREAM, 1, EMPTY_MESSAGE))
        sock.sendall(PREFACE + frame(SETTINGS, 0, 0) + request)
        ended = read_frames(sock, lambda kind, flags, stream, _: kind == HEADERS and stream == 1
                            and flags & END_STREAM)
        self.assertIsNotNone(ended)
        sock.sendall(request)
        self.assertEqual(goaway_code(sock), PROTOCOL_ERROR)
        sock.close()
        self.ui.call()


if __name__ == "__main__":
    unittest.main(verbosity=2)
