"""Debian's grpcio as a client of the running manager.

Run with /usr/bin/python3 (Debian's grpcio). The messages come from the
descriptor set the build compiles from the service's proto file.
"""

import os
import re
import unittest

import grpc
from google.protobuf import descriptor_pb2, message_factory

SERVICE = "ondara_manager.OndaraManager"
INVALID_SESSION = "The provided client session ID is invalid or has expired."
SESSION_ID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
CALL_TIMEOUT_S = 30


def load_messages(descriptor_set_path):
    with open(descriptor_set_path, "rb") as f:
        files = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    classes = message_factory.GetMessages(files.file)
    prefix = "ondara_manager."
    return {name[len(prefix):]: cls for name, cls in classes.items() if name.startswith(prefix)}


MESSAGES = load_messages(os.environ["ONDARA_DESCRIPTOR_SET"])


class Manager:
    """Typed calls over a plain channel, one per method used here."""

    def __init__(self, channel):
        def unary(method, request, reply):
            return channel.unary_unary(f"/{SERVICE}/{method}",
                                       request_serializer=MESSAGES[request].SerializeToString,
                                       response_deserializer=MESSAGES[reply].FromString)

        self.is_running = unary("IsRunning", "Empty", "Empty")
        self.get_version = unary("GetVersion", "Empty", "GetVersionResponse")
        self.insert_db = unary("InsertDb", "InsertDbRequest", "InsertDbResponse")
        self.get_item_from_db = unary("GetItemFromDb", "GetItemRequest", "GetItemResponse")
        self.start_client_monitoring = channel.unary_stream(
            f"/{SERVICE}/StartClientMonitoring",
            request_serializer=MESSAGES["Empty"].SerializeToString,
            response_deserializer=MESSAGES["ClientMonitoringResponse"].FromString)


class ManagerClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.channel = grpc.insecure_channel(os.environ["ONDARA_MANAGER_ADDRESS"])
        grpc.channel_ready_future(cls.channel).result(timeout=CALL_TIMEOUT_S)
        cls.manager = Manager(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()

    def open_session(self):
        stream = self.manager.start_client_monitoring(MESSAGES["Empty"](), timeout=None)
        self.addCleanup(stream.cancel)
        first = next(stream)
        return stream, first.client_info

    def test_is_running_answers_an_empty_message(self):
        reply = self.manager.is_running(MESSAGES["Empty"](), timeout=CALL_TIMEOUT_S)
        self.assertEqual(reply.ByteSize(), 0)

    def test_get_version_names_the_release_and_the_web_transport(self):
        reply = self.manager.get_version(MESSAGES["Empty"](), timeout=CALL_TIMEOUT_S)
        self.assertEqual(
            (reply.base_version, reply.git_hash, reply.full_version, reply.transport),
            ("0.1.6", "6a6a2dd", "0.1.6-6a6a2dd", "Web"))

    def test_monitoring_stream_delivers_a_session_that_store_calls_accept(self):
        _, info = self.open_session()
        self.assertGreaterEqual(info.client_id, 1)
        self.assertRegex(info.session_id, SESSION_ID)

        key, value = b"k\x00\xff", b"v\x00\x01"
        inserted = self.manager.insert_db(
            MESSAGES["InsertDbRequest"](db_path="interop_python", key=key, value=value,
                                        session_id=info.session_id),
            timeout=CALL_TIMEOUT_S)
        self.assertEqual((inserted.success, inserted.message), (True, "Item inserted successfully."))

        got = self.manager.get_item_from_db(
            MESSAGES["GetItemRequest"](db_path="interop_python", key=key, session_id=info.session_id),
            timeout=CALL_TIMEOUT_S)
        self.assertEqual((got.found, got.value), (True, value))

        absent = self.manager.get_item_from_db(
            MESSAGES["GetItemRequest"](db_path="interop_python", key=b"absent",
                                       session_id=info.session_id),
            timeout=CALL_TIMEOUT_S)
        self.assertEqual((absent.found, absent.value), (False, b""))

    def test_a_session_id_that_is_not_open_is_refused_with_invalid_argument(self):
        _, info = self.open_session()
        for wrong in ["", info.session_id.upper(), info.session_id + " ", info.session_id + "\n",
                      "00000000-0000-4000-8000-000000000000"]:
            with self.subTest(session_id=wrong):
                with self.assertRaises(grpc.RpcError) as raised:
                    self.manager.get_item_from_db(
                        MESSAGES["GetItemRequest"](db_path="interop_python", key=b"k",
                                                   session_id=wrong),
                        timeout=CALL_TIMEOUT_S)
                self.assertEqual(raised.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
                self.assertEqual(raised.exception.details(), INVALID_SESSION)


if __name__ == "__main__":
    unittest.main(verbosity=2)
