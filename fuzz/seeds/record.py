#!/usr/bin/python3
"""Records the seed corpora of the fuzz targets from real peers' traffic.

A recording socket takes what grpcio, nghttp and curl send as clients; a
grpcio server's answers to the recorded requests seed the client target.
Run with Debian's python3 (it has grpcio): /usr/bin/python3 record.py OUT
"""
import base64
import os
import socket
import subprocess
import sys
import threading
import time
from concurrent import futures

import grpc

SERVER_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def read_all(conn, seconds):
    """What the peer sends until it closes or is quiet for `seconds`."""
    got = bytearray()
    conn.settimeout(seconds)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got.extend(chunk)
    except socket.timeout:
        pass
    conn.close()
    return bytes(got)


def record_client(run, answer=b"", seconds=1.0):
    """Runs run(port) against a socket that keeps what the client sends."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    got = bytearray()

    def serve():
        conn, _ = listener.accept()
        if answer:
            conn.sendall(answer)
        got.extend(read_all(conn, seconds))

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        run(port)
    except Exception:
        pass
    thread.join()
    listener.close()
    return bytes(got)


def grpc_request(path, message, metadata=()):
    def run(port):
        with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
            call = channel.unary_unary(path) if path.endswith("Unary") else channel.unary_stream(path)
            try:
                result = call(message, timeout=0.5, metadata=metadata)
                if not path.endswith("Unary"):
                    list(result)
            except grpc.RpcError:
                pass
    return record_client(run, SERVER_SETTINGS)


def frame(message, flag=0):
    return bytes([flag]) + len(message).to_bytes(4, "big") + message


def without_resets(request):
    """The recorded request without the RST_STREAM its client sent on giving up."""
    out = bytearray(request[:len(PREFACE)])
    at = len(PREFACE)
    while at + 9 <= len(request):
        length = int.from_bytes(request[at:at + 3], "big")
        end = at + 9 + length
        if request[at + 3] != 0x3:
            out += request[at:end]
        at = end
    return bytes(out)


def replay_to_grpc_server(request):
    """What a grpcio server answers to a recorded client request."""
    request = without_resets(request)
    def unary(request, context):
        if request == b"fail":
            context.abort(grpc.StatusCode.INVALID_ARGUMENT, "bad input: 100% \"wrong\"\n\u00fc")
        return request

    def stream(request, context):
        for part in (request, b"", request * 3):
            yield part

    handler = grpc.method_handlers_generic_handler(
        "fuzz.Echo",
        {
            "Unary": grpc.unary_unary_rpc_method_handler(unary),
            "Stream": grpc.unary_stream_rpc_method_handler(stream),
        },
    )
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    conn = socket.create_connection(("127.0.0.1", port))
    conn.sendall(request)
    got = read_all(conn, 1.0)
    server.stop(0)
    return got


def curl(port, args):
    subprocess.run(["curl", "-s", "-m", "1", "-o", "/dev/null", *args, f"http://127.0.0.1:{port}/fuzz.Echo/Unary"],
                   check=False)


def http1_request(args, body=None):
    def run(port):
        extra = list(args)
        if body is not None:
            extra += ["--data-binary", "@-"]
            subprocess.run(["curl", "-s", "-m", "1", "-o", "/dev/null", *extra,
                            f"http://127.0.0.1:{port}/fuzz.Echo/Unary"], input=body, check=False)
        else:
            curl(port, extra)
    return record_client(run, seconds=0.5)


def nghttp_request(args):
    def run(port):
        subprocess.run(["nghttp", "-n", "-t", "1", *args, f"http://127.0.0.1:{port}/fuzz.Echo/Unary"],
                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return record_client(run, SERVER_SETTINGS, seconds=0.5)


def save(out, target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    hello = b"\n\x05hello\x10\x07"
    requests = {
        "unary": grpc_request("/fuzz.Echo/Unary", hello, (("x-trace", "abc"), ("grpc-timeout", "5S"))),
        "stream": grpc_request("/fuzz.Echo/Stream", hello),
        "fail": grpc_request("/fuzz.Echo/Unary", b"fail"),
        "empty": grpc_request("/fuzz.Echo/Unary", b""),
    }
    for name, request in requests.items():
        if request.startswith(PREFACE):
            save(out, "http2_server", "grpcio_" + name, request[len(PREFACE):])
            answer = replay_to_grpc_server(request)
            save(out, "client_response", "grpcio_" + name, bytes([name == "stream"]) + answer)
    data_file = os.path.join(out, ".body")
    with open(data_file, "wb") as f:
        f.write(base64.b64encode(frame(hello)))
    h2_web = nghttp_request(["-H", "content-type: application/grpc-web-text", "-H",
                             "accept: application/grpc-web-text", "-d", data_file])
    os.remove(data_file)
    if h2_web.startswith(PREFACE):
        save(out, "http2_server", "nghttp_grpc_web_text", h2_web[len(PREFACE):])

    web = [
        ("grpc_web", ["-H", "content-type: application/grpc-web+proto", "-H", "x-grpc-web: 1"], frame(hello)),
        ("grpc_web_text", ["-H", "content-type: application/grpc-web-text", "-H", "accept: application/grpc-web-text"],
         base64.b64encode(frame(hello)) + base64.b64encode(frame(b"\x10\x01"))),
        ("grpc_web_chunked", ["-H", "content-type: application/grpc-web", "-H", "transfer-encoding: chunked"],
         frame(hello) + frame(b"")),
        ("preflight", ["-X", "OPTIONS", "-H", "origin: http://localhost:5173", "-H",
                       "access-control-request-method: POST", "-H",
                       "access-control-request-headers: content-type,x-grpc-web"], None),
        ("plain_get", [], None),
    ]
    for name, args, body in web:
        save(out, "http1_request", "curl_" + name, http1_request(args, body))
        if body is not None:
            kind = {"grpc_web": 1, "grpc_web_text": 0x0B, "grpc_web_chunked": 1}[name]
            save(out, "grpc_framing", "curl_" + name, bytes([kind, 0xFF]) + body)
    save(out, "grpc_framing", "grpc_unary_bytewise", bytes([0x00, 0x00]) + frame(hello))
    save(out, "grpc_framing", "grpc_stream_two", bytes([0x40, 0x03]) + frame(hello) + frame(b"\x10\x02"))

    # The decoders of stored and device bytes have no peer to record; these
    # are the shapes their tests use.
    for index, message in enumerate([
        b"", b"\x08\x01", b"\n\x05hello\x10\x07", b"\n\x03key\x12\x05value\x1a\x02s1",
        b"\n\x0c\x08\x01\x12\x08\n\x04path\x10\x02", b"\x0d\x00\x00\x80\x3f\x11" + bytes(8),
        b"\x08\x96\x01\x1a\x00\x22\x04\x08\x01\x10\x02",
    ]):
        save(out, "proto_decode", f"shape_{index}", bytes([index * 11]) + message)
    for name, data in {
        "vendor_start": b"\x00\x06\x01\x00\x00",
        "vendor_short": b"\x00\x06\x01",
        "usb_screen_answer": b"\x01\x87\x15\x00\x00\x00\x00\x00\x00",
        "usb_no_answer": b"\x01",
        "usb_frame_mode0": b"\x02\x00\x08\x01\x02\x03",
        "usb_frame_long": b"\x02\x01" + bytes(range(20)),
        "music_levels": b"\x03" + bytes.fromhex("0000803f000080ff0000c07f00007f43"),
    }.items():
        save(out, "vendor_frames", name, data)
    for name, text in {
        "ascii": b"Keyboard K1 (USB)",
        "escapes": b"tab\tquote\"back\\slash\r\n\x00",
        "utf8": "caf\u00e9 \u2028 \U0001F600 \u0301x".encode(),
        "broken": b"\xff\xc3(\xe2\x82\xf0\x9f\x98",
    }.items():
        save(out, "debug_quote", name, text)


if __name__ == "__main__":
    main()
