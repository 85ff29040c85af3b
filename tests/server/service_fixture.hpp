#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fake_device.hpp"
#include "ondara_manager.grpc.pb.h"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "server/serve.hpp"
#include "test_context.hpp"

namespace server_test {

namespace pb = ::ondara_manager;

// A port that nothing listens on right now.
inline unsigned short free_port() {
  // Binding to port 0 lets the system choose a free port. The acceptor closes on return, which
  // frees the port for the server.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// The management service on an ephemeral loopback port, over fresh state with
// two fake devices, and a grpc++ client of it; with `manual_clock`, every
// pause of the service waits on the fixture's clock.
class ServiceFixture : public ::testing::Test {
 protected:
  explicit ServiceFixture(bool manual_clock = false)
      : clock_(manual_clock ? std::optional<runtime::ManualClock>(std::in_place)
                            : std::optional<runtime::ManualClock>()) {}

  void SetUp() override {
    // The devices are registered before the server starts, so the first session already finds
    // both. The write guard goes when the coroutine ends.
    runtime_.block_on([this]() -> runtime::Task<void> {
      auto registry = co_await context_.device_registry->write();
      registry->emplace("a", device_a_);
      registry->emplace("b", device_b_);
    }());
    const auto port = free_port();
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    // The endpoint and context are parameters, not captures, because the coroutine outlives the
    // closure that starts it.
    server_ =
        runtime::spawn(runtime_.executor(), [](auto endpoint, auto context) -> runtime::Task<void> {
          co_await server::serve(endpoint, context);
        }(endpoint, context_));
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
    // The server binds in the background, so the connection is tried in slices of 200 ms until it
    // is up.
    ASSERT_TRUE(eventually([&] {
      return channel_->WaitForConnected(std::chrono::system_clock::now() +
                                        std::chrono::milliseconds(200));
    }));
    stub_ = pb::OndaraManager::NewStub(channel_);
  }

  void TearDown() override { server_->abort(); }

  // Deadline of every call: generous, so a failure shows as a status.
  static void set_deadline(grpc::ClientContext& context,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    context.set_deadline(std::chrono::system_clock::now() + limit);
  }

  // An open session: its call stays open until the object goes.
  struct OpenSession {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReader<pb::ClientMonitoringResponse>> reader;
    pb::ClientSessionInfo info;

    // Cancelling comes first, since Finish would otherwise wait on a stream that the server keeps
    // open. The reset context marks the session as closed, so the destructor does nothing after an
    // explicit close.
    void close() {
      if (!context) return;
      context->TryCancel();
      reader->Finish();
      context.reset();
    }
    ~OpenSession() { close(); }
  };

  // Sets no deadline, because its expiry would end the stream and the session with it. The first
  // item carries the client and session ids.
  std::unique_ptr<OpenSession> open_session() {
    auto session = std::make_unique<OpenSession>();
    session->context = std::make_unique<grpc::ClientContext>();
    session->reader = stub_->StartClientMonitoring(session->context.get(), pb::Empty());
    pb::ClientMonitoringResponse first;
    EXPECT_TRUE(session->reader->Read(&first));
    session->info = first.client_info();
    return session;
  }

  // Probes with GetAutostart, which needs a session and gives a plain answer. Any status other
  // than INVALID_ARGUMENT, a timeout included, counts as not refused.
  bool session_refused(const std::string& session_id) {
    grpc::ClientContext context;
    set_deadline(context);
    pb::GetAutostartRequest request;
    request.set_session_id(session_id);
    pb::GetAutostartResponse reply;
    return stub_->GetAutostart(&context, request, &reply).error_code() ==
           grpc::StatusCode::INVALID_ARGUMENT;
  }

  // Reads the flag from the shared state, not through the service. The value is copied out while
  // the read guard is still alive.
  bool loop_check() {
    return runtime_.block_on([this]() -> runtime::Task<bool> {
      co_return *co_await context_.device_loop_check->read();
    }());
  }

  // Declared before the runtime, so the runtime's tasks end first.
  std::optional<runtime::ManualClock> clock_;
  // Members are built in this order: context_ needs the path of dir_, and the devices keep a
  // reference to log_.
  runtime::Runtime runtime_{4};
  TempDir dir_;
  server::ManagerContext context_ = fresh_context(dir_.path());
  CallLog log_;
  std::shared_ptr<FakeDevice> device_a_ = std::make_shared<FakeDevice>("a", log_);
  std::shared_ptr<FakeDevice> device_b_ = std::make_shared<FakeDevice>("b", log_);
  std::optional<runtime::JoinHandle<void>> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::OndaraManager::Stub> stub_;
};

}  // namespace server_test
