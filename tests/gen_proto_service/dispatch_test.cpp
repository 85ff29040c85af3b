#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "fake_call.hpp"
#include "gen_proto/ondara_manager/ondara_manager_server.hpp"
#include "rpc/grpc_replies.hpp"
#include "runtime/runtime.hpp"

namespace service_test {
namespace {

namespace pb = ::ondara_manager;
using gen_proto::ondara_manager::ClientMonitoringItem;
using gen_proto::ondara_manager::ClientMonitoringStream;
using gen_proto::ondara_manager::OndaraManagerServer;
using gen_proto::ondara_manager::Outcome;

// Handlers that record which method ran and answer with something of the
// request, so a test sees what the adapter decoded.
class RecordingManager final : public gen_proto::ondara_manager::OndaraManager {
 public:
  // The handlers are const, so what they record has to be mutable. The mutex guards calls, which
  // record appends to and the fixture copies.
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;
  // Lets a test ask, after the stream itself has passed to the server, whether that stream was
  // closed.
  mutable std::optional<ClientMonitoringStream::Watch> stream_watch;

  void record(std::string name) const {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(name));
  }

  // The name is taken by value because a coroutine keeps its parameters in its own frame, where
  // they outlast the caller's temporaries. The reply has no field set, so it serialises to zero
  // bytes.
  template <class Reply>
  Outcome<Reply> answer(std::string name) const {
    record(std::move(name));
    co_return Reply{};
  }

  Outcome<pb::ControlServiceResponse> control_service(pb::ControlServiceRequest) const override {
    return answer<pb::ControlServiceResponse>("ControlService");
  }
  Outcome<pb::SetAutostartResponse> set_autostart(pb::SetAutostartRequest) const override {
    return answer<pb::SetAutostartResponse>("SetAutostart");
  }
  Outcome<pb::GetAutostartResponse> get_autostart(pb::GetAutostartRequest) const override {
    return answer<pb::GetAutostartResponse>("GetAutostart");
  }
  Outcome<pb::InsertDbResponse> insert_db(pb::InsertDbRequest request) const override {
    record("InsertDb");
    pb::InsertDbResponse reply;
    reply.set_success(true);
    // Joining three decoded fields makes them visible in the reply. "store", "k" and "sid" give
    // "store|k|sid", and a request with only the key "first" gives "|first|".
    reply.set_message(request.db_path() + "|" + request.key() + "|" + request.session_id());
    co_return reply;
  }
  Outcome<pb::DeleteItemResponse> delete_item_from_db(pb::DeleteItemRequest) const override {
    record("DeleteItemFromDb");
    // std::unexpected puts a status where the reply would be, so this handler takes the server
    // down its error path. The name is recorded beforehand, so the call still shows as having
    // arrived.
    co_return std::unexpected(
        rpc::Status::invalid_argument("The provided client session ID is invalid or has expired."));
  }
  Outcome<pb::GetItemResponse> get_item_from_db(pb::GetItemRequest) const override {
    return answer<pb::GetItemResponse>("GetItemFromDb");
  }
  Outcome<pb::GetAllResponse> get_all_keys_from_db(pb::GetAllRequest) const override {
    return answer<pb::GetAllResponse>("GetAllKeysFromDb");
  }
  Outcome<pb::GetAllResponse> get_all_values_from_db(pb::GetAllRequest) const override {
    return answer<pb::GetAllResponse>("GetAllValuesFromDb");
  }
  Outcome<pb::ControlFeatureResponse> control_feature(pb::ControlFeatureRequest) const override {
    return answer<pb::ControlFeatureResponse>("ControlFeature");
  }
  Outcome<pb::Empty> is_running(pb::Empty) const override { return answer<pb::Empty>("IsRunning"); }
  Outcome<pb::ControlDeviceResponse> control_device_loop_check_status(
      pb::ControlDeviceLoopCheckStatusInfo) const override {
    return answer<pb::ControlDeviceResponse>("ControlDeviceLoopCheckStatus");
  }
  Outcome<pb::ControlDeviceResponse> control_all_device_loop_check_status(
      pb::ControlDeviceLoopCheckStatusInfo) const override {
    return answer<pb::ControlDeviceResponse>("ControlAllDeviceLoopCheckStatus");
  }
  Outcome<pb::ControlDeviceResponse> control_device_light(
      pb::ControlDeviceLightInfo) const override {
    return answer<pb::ControlDeviceResponse>("ControlDeviceLight");
  }
  Outcome<ClientMonitoringStream> start_client_monitoring(pb::Empty) const override {
    record("StartClientMonitoring");
    // There is room for four items, so the single try_send below can queue its item before anyone
    // reads from the stream.
    auto [sender, receiver] = runtime::channel<ClientMonitoringItem>(4);
    pb::ClientMonitoringResponse item;
    item.mutable_client_info()->set_client_id(7);
    item.mutable_client_info()->set_session_id("s");
    (void)sender.try_send(ClientMonitoringItem(std::move(item)));
    ClientMonitoringStream stream(std::move(receiver));
    // The watch has to be taken before co_return gives the stream away.
    stream_watch = stream.watch();
    // The sender would otherwise be destroyed with this coroutine. Kept in the manager, it leaves
    // the stream open after its one item, so the call ends by the client leaving and not by the
    // stream running out.
    keep_open = std::move(sender);
    co_return stream;
  }
  Outcome<pb::GetVersionResponse> get_version(pb::Empty) const override {
    return answer<pb::GetVersionResponse>("GetVersion");
  }
  Outcome<pb::KillProcessOnPortResponse> kill_process_on_port(
      pb::KillProcessOnPortRequest) const override {
    return answer<pb::KillProcessOnPortResponse>("KillProcessOnPort");
  }
  Outcome<pb::AddDeviceFilterResponse> add_device_filter(
      pb::AddDeviceFilterRequest) const override {
    return answer<pb::AddDeviceFilterResponse>("AddDeviceFilter");
  }
  Outcome<pb::ShutdownResponse> shutdown(pb::Empty) const override {
    return answer<pb::ShutdownResponse>("Shutdown");
  }

  mutable std::optional<runtime::Sender<ClientMonitoringItem>> keep_open;
};

// Gives the message as it travels in gRPC: a five-byte prefix of flag and length, then the
// serialised bytes. Tests that decode a reply skip the same prefix with substr(5).
template <class Message>
std::string framed(const Message& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return rpc::frame_message(bytes);
}

class Dispatch : public ::testing::Test {
 protected:
  void run(FakeCall& call) {
    // The lambda captures nothing and gets its references as parameters, which live in the
    // coroutine frame; captures would stay behind in the lambda object. Both references remain
    // valid because block_on returns only when the task is done.
    runtime_.block_on([](OndaraManagerServer& server, FakeCall& call) -> runtime::Task<void> {
      co_await server.call(call);
    }(server_, call));
  }

  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(manager_->mutex);
    return manager_->calls;
  }

  // Members are destroyed in reverse order, so the server and the manager, with the sender it may
  // hold, go before the runtime.
  runtime::Runtime runtime_{2};
  // Must be declared before server_, which is initialised from it.
  std::shared_ptr<RecordingManager> manager_ = std::make_shared<RecordingManager>();
  OndaraManagerServer server_{manager_};
};

TEST_F(Dispatch, EveryMethodPathReachesItsOwnHandler) {
  // StartClientMonitoring is not listed, since its stream stays open until the client leaves and a
  // plain run would not return.
  const std::vector<std::string> unary = {"ControlService",
                                          "SetAutostart",
                                          "GetAutostart",
                                          "InsertDb",
                                          "DeleteItemFromDb",
                                          "GetItemFromDb",
                                          "GetAllKeysFromDb",
                                          "GetAllValuesFromDb",
                                          "ControlFeature",
                                          "IsRunning",
                                          "ControlDeviceLoopCheckStatus",
                                          "ControlAllDeviceLoopCheckStatus",
                                          "ControlDeviceLight",
                                          "GetVersion",
                                          "KillProcessOnPort",
                                          "AddDeviceFilter",
                                          "Shutdown"};
  for (const auto& name : unary) {
    FakeCall call("/ondara_manager.OndaraManager/" + name, {rpc::frame_message("")});
    run(call);
    // An assertion that stops the test is needed here, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(calls().empty()) << name;
    EXPECT_EQ(calls().back(), name);
    // This holds for DeleteItemFromDb too, although its handler fails: gRPC reports the outcome in
    // grpc-status and leaves the HTTP status at 200.
    EXPECT_EQ(call.http_status, 200u) << name;
  }
  // Equal totals show that no path reached a second handler besides its own.
  EXPECT_EQ(calls().size(), unary.size());
}

TEST_F(Dispatch, PathsThatNameNoMethodGetUnimplementedWithoutReadingTheBody) {
  // Names must match exactly: a different case, a trailing slash and an empty name all miss.
  for (std::string path :
       {"/ondara_manager.OndaraManager/insertdb", "/ondara_manager.OndaraManager/InsertDb/",
        "/ondara_manager.OndaraManager/"}) {
    FakeCall call(path, {rpc::frame_message("")});
    run(call);
    EXPECT_EQ(call.http_status, 200u) << path;
    // 12 is UNIMPLEMENTED in gRPC. The whole list is compared, so an additional field such as
    // grpc-message would fail the test.
    EXPECT_EQ(call.response_headers,
              (rpc::Headers{{"grpc-status", "12"}, {"content-type", "application/grpc"}}))
        << path;
    EXPECT_TRUE(call.data.empty());
    EXPECT_TRUE(call.response_trailers.empty());
    // FakeCall counts each read_body, so 0 means the path was turned down before any request bytes
    // were asked for.
    EXPECT_EQ(call.body_reads, 0) << path;
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(Dispatch, AQueryAfterThePathStillReachesTheMethod) {
  pb::InsertDbRequest request;
  request.set_db_path("store");
  request.set_key("k");
  request.set_session_id("sid");
  FakeCall call("/ondara_manager.OndaraManager/InsertDb?x=1", {framed(request)});
  run(call);
  ASSERT_EQ(calls(), std::vector<std::string>{"InsertDb"});
  pb::InsertDbResponse reply;
  // substr(5) throws on a body shorter than the frame prefix, so the size is checked first.
  ASSERT_GE(call.data.size(), 5u);
  ASSERT_TRUE(reply.ParseFromString(call.data.substr(5)));
  EXPECT_EQ(reply.message(), "store|k|sid");
  EXPECT_EQ(call.response_trailers, (rpc::Headers{{"grpc-status", "0"}}));
}

TEST_F(Dispatch, AnEmptyMessageReachesTheHandlerAndAnEmptyReplyIsFiveZeroBytes) {
  FakeCall call("/ondara_manager.OndaraManager/IsRunning", {rpc::frame_message("")});
  run(call);
  // Flag 0 and length 0 with nothing behind them. The prefix has to be sent even so, because
  // without it the client would receive no message at all.
  EXPECT_EQ(call.data, std::string(5, '\0'));
  EXPECT_EQ(call.response_trailers, (rpc::Headers{{"grpc-status", "0"}}));
}

TEST_F(Dispatch, ARequestThatDoesNotDecodeEndsWithInternalAndTheDecoderText) {
  // InsertDbRequest.db_path (field 1, length-delimited) holding the byte 0xFF.
  const std::string bad_utf8("\x0a\x01\xff", 3);
  // The frame is well formed, so the fault can only come from decoding the message inside it, and
  // the handler must not run.
  FakeCall call("/ondara_manager.OndaraManager/InsertDb", {rpc::frame_message(bad_utf8)});
  run(call);
  EXPECT_TRUE(calls().empty());
  // 13 is INTERNAL in gRPC.
  EXPECT_EQ(call.response_header("grpc-status"), "13");
  // The expected text passes through the same encoding as a real status, so it can be written here
  // in plain words. Entry 1 of the fields is the message.
  const auto expected = rpc::status_fields(rpc::Status::internal(
      "failed to decode Protobuf message: InsertDbRequest.db_path: invalid string value: data is "
      "not UTF-8 encoded"));
  EXPECT_EQ(call.response_header("grpc-message"), expected[1].second);
  EXPECT_TRUE(call.data.empty());
}

TEST_F(Dispatch, ASecondMessageIsDecodedAndDroppedAndItsFaultEndsTheCall) {
  pb::InsertDbRequest request;
  request.set_key("first");
  {
    pb::InsertDbRequest second;
    second.set_key("second");
    // Both frames arrive in one body piece, so the server has to find the start of the second from
    // the length of the first.
    FakeCall call("/ondara_manager.OndaraManager/InsertDb", {framed(request) + framed(second)});
    run(call);
    pb::InsertDbResponse reply;
    ASSERT_TRUE(reply.ParseFromString(call.data.substr(5)));
    EXPECT_EQ(reply.message(), "|first|");
  }
  {
    // "start" of ControlServiceRequest sent length-delimited.
    const std::string bad("\x12\x00", 2);
    // Here the frames arrive as two pieces. The first message is empty and valid, so the error
    // status can only stem from the second.
    FakeCall call("/ondara_manager.OndaraManager/ControlService",
                  {rpc::frame_message(""), rpc::frame_message(bad)});
    run(call);
    EXPECT_EQ(call.response_header("grpc-status"), "13");
  }
  // ControlService is absent from the record, which shows that the second message is decoded
  // before the handler is called.
  EXPECT_EQ(calls(), std::vector<std::string>{"InsertDb"});
}

TEST_F(Dispatch, AHandlerStatusGoesOutTrailersOnly) {
  FakeCall call("/ondara_manager.OndaraManager/DeleteItemFromDb", {rpc::frame_message("")});
  run(call);
  EXPECT_TRUE(call.ended);
  // 3 is INVALID_ARGUMENT, found among the headers because no reply was sent before it.
  EXPECT_EQ(call.response_header("grpc-status"), "3");
  // The text is percent-encoded for the header: each space becomes %20, while letters and the full
  // stop stay as they are.
  EXPECT_EQ(call.response_header("grpc-message"),
            "The%20provided%20client%20session%20ID%20is%20invalid%20or%20has%20expired.");
  EXPECT_TRUE(call.data.empty());
}

TEST_F(Dispatch, TheMonitoringStreamSendsItsItemAndIsDroppedWhenTheClientGoes) {
  FakeCall call("/ondara_manager.OndaraManager/StartClientMonitoring", {rpc::frame_message("")});
  std::thread client_leaves([&] {
    EXPECT_TRUE(test_support::eventually([&] { return call.data_sends > 0; }));
    call.leave();
  });
  run(call);
  client_leaves.join();
  EXPECT_EQ(call.http_status, 200u);
  pb::ClientMonitoringResponse item;
  ASSERT_GE(call.data.size(), 5u);
  ASSERT_TRUE(item.ParseFromString(call.data.substr(5)));
  EXPECT_EQ(item.client_info().client_id(), 7u);
  EXPECT_EQ(item.client_info().session_id(), "s");
  EXPECT_TRUE(call.response_trailers.empty());
  ASSERT_TRUE(manager_->stream_watch.has_value());
  EXPECT_TRUE(manager_->stream_watch->is_closed());
}

}  // namespace
}  // namespace service_test
