"""Debian's grpcio as the user interface of a running manager, for the store
tests: it opens a session, keeps its monitoring stream, and makes store calls
on the same channel.

    store_grpcio_client.py <db_path>...
        One InsertDb call per db_path (a leading "*<n>:" repeats the rest n
        times, so "*8000:a" is 8,000 a's); prints "status <code> <length of
        the message>" or "reply", then "stream open" when the monitoring
        stream has outlived the calls (else "stream ended <code>").

Run with /usr/bin/python3. Exit code 2 when the manager cannot be reached.
"""

import re
import sys

import grpc

SERVICE = "/ondara_manager.OndaraManager/"
UUID = re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")
TIMEOUT_S = 60


def varint(n):
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def field(number, data):
    """A length-delimited protobuf field."""
    return varint(number << 3 | 2) + varint(len(data)) + data


def db_path_of(argument):
    if argument.startswith("*"):
        count, _, text = argument[1:].partition(":")
        return text * int(count)
    return argument


def main():
    channel = grpc.insecure_channel("127.0.0.1:6015")
    try:
        grpc.channel_ready_future(channel).result(timeout=TIMEOUT_S)
    except grpc.FutureTimeoutError:
        return 2
    monitoring = channel.unary_stream(SERVICE + "StartClientMonitoring")
    insert_db = channel.unary_unary(SERVICE + "InsertDb")
    is_running = channel.unary_unary(SERVICE + "IsRunning")

    stream = monitoring(b"", timeout=None)
    first = next(stream)
    session_id = UUID.search(first).group(0)

    for argument in sys.argv[1:]:
        # InsertDbRequest: db_path = 1, key = 2, value = 3, session_id = 4.
        request = (field(1, db_path_of(argument).encode()) + field(2, b"k") + field(3, b"v") +
                   field(4, session_id))
        try:
            insert_db(request, timeout=TIMEOUT_S)
            print("reply", flush=True)
        except grpc.RpcError as error:
            print(f"status {error.code().value[0]} {len(error.details() or '')}", flush=True)

    # A connection that dropped has ended the stream before a later call on
    # the channel can be answered, over a new connection.
    is_running(b"", timeout=TIMEOUT_S)
    if stream.done():
        print(f"stream ended {stream.code().value[0]}", flush=True)
    else:
        print("stream open", flush=True)
    stream.cancel()
    channel.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
