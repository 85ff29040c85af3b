#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../io_client/stand_ins.hpp"
#include "../server/test_context.hpp"
#include "features/open_close_controller.hpp"
#include "ondara_manager.grpc.pb.h"
#include "runtime/runtime.hpp"
#include "server/serve.hpp"
#include "shared/global_instances.hpp"

namespace {

namespace pb = ::ondara_manager;
using namespace std::chrono_literals;
using server_test::eventually;

// The companions' stand-ins live as long as the process: the feature slots
// keep the first client they are given until then.
stand_in::Companions& companions() {
  static auto* all = new stand_in::Companions;
  return *all;
}

// ControlFeature from a grpc++ client of the management service, over the
// process-wide feature controller and ACTIVE_CLIENTS.
class ControlFeature : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& peers = companions();
    rhythm_analysis::StreamDataResponse item;
    for (int i = 0; i < 22; ++i) item.add_spectrum_data(0.75f);
    peers.rhythm.script({.items = {item}});
    screen::Screen first;
    first.set_id(1);
    first.set_width(1920);
    first.set_height(1080);
    peers.screens.screens({first});
    screen::ThumbnailResponse pixel;
    pixel.set_pixels(std::string("\xC8\x64\x32\x80", 4));
    peers.screens.script({.items = {pixel}});
    peers.system_info.answer({}, grpc::Status::OK, 60s);

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const auto endpoint = probe.local_endpoint();
    probe.close();
    server_ =
        runtime::spawn(runtime_.executor(), [](auto endpoint, auto context) -> runtime::Task<void> {
          co_await server::serve(endpoint, context);
        }(endpoint, server_test::fresh_context(dir_.path())));
    channel_ = grpc::CreateChannel(fmt::format("127.0.0.1:{}", endpoint.port()),
                                   grpc::InsecureChannelCredentials());
    ASSERT_TRUE(eventually(
        [&] { return channel_->WaitForConnected(std::chrono::system_clock::now() + 200ms); }));
    stub_ = pb::OndaraManager::NewStub(channel_);

    session_context_.set_deadline(std::chrono::system_clock::now() + 60s);
    session_ = stub_->StartClientMonitoring(&session_context_, pb::Empty());
    pb::ClientMonitoringResponse first_reply;
    ASSERT_TRUE(session_->Read(&first_reply));
    session_id_ = first_reply.client_info().session_id();
  }

  void TearDown() override {
    // Stopping a feature that is not running yields an error value, so the result is dropped.
    for (auto feature : {pb::MusicRhythm, pb::ScreenLight, pb::SystemInfoSync}) {
      (void)runtime_.block_on(
          features::stop_feature(features::FeatureControl::process_wide(), feature));
    }
    // Without this the next test would find services already filed, and its first start would not
    // be refused.
    runtime_.block_on(
        []() -> runtime::Task<void> { (co_await shared::active_clients()->write())->clear(); }());
    // Finish waits for the stream to end, so the cancel has to come first.
    session_context_.TryCancel();
    session_->Finish();
    server_->abort();
  }

  // Files a client of the stand-in of `type` in ACTIVE_CLIENTS.
  void file(pb::ServiceType type) {
    auto& peers = companions();
    const auto& server = type == pb::Rhythm          ? peers.rhythm_server
                         : type == pb::ScreenCapture ? peers.screen_server
                                                     : peers.system_info_server;
    runtime_.block_on([](pb::ServiceType type, std::string endpoint) -> runtime::Task<void> {
      auto client = co_await shared::connect_service_client(type, endpoint);
      EXPECT_TRUE(client.has_value());
      if (client) (co_await shared::active_clients()->write())->insert_or_assign(type, *client);
    }(type, server.endpoint()));
  }

  // Takes the feature as an int so that a test can send values the enum lacks. Without a session
  // argument the fixture's own id is sent.
  grpc::Status call(int feature, bool start, pb::ControlFeatureResponse& reply,
                    std::optional<std::string> session = std::nullopt) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    pb::ControlFeatureRequest request;
    request.set_feature(static_cast<pb::FeatureType>(feature));
    request.set_start(start);
    request.set_session_id(session.value_or(session_id_));
    return stub_->ControlFeature(&context, request, &reply);
  }

  // The reply's success flag and message, or the status as text.
  std::string outcome(int feature, bool start) {
    pb::ControlFeatureResponse reply;
    const auto status = call(feature, start, reply);
    // A refused start or stop still has an OK status, with the success flag false; a failed call
    // gives the "status" form.
    if (!status.ok()) return fmt::format("status {}", status.error_message());
    return fmt::format("{} {}", reply.success() ? "true" : "false", reply.message());
  }

  runtime::Runtime runtime_{4};
  server_test::TempDir dir_;
  std::optional<runtime::JoinHandle<void>> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::OndaraManager::Stub> stub_;
  // Declared before session_, so it is destroyed after the reader that uses it.
  grpc::ClientContext session_context_;
  std::unique_ptr<grpc::ClientReader<pb::ClientMonitoringResponse>> session_;
  std::string session_id_;
};

TEST_F(ControlFeature, StartsAndStopsEachFeatureOnceItsServiceRuns) {
  auto& peers = companions();
  struct Case {
    pb::FeatureType feature;
    pb::ServiceType service;
    const char* name;
    const char* service_name;
    std::function<bool()> working;
    std::function<bool()> ended;
  };
  const auto levels = [this] {
    return runtime_.block_on([]() -> runtime::Task<std::vector<float>> {
      co_return *co_await shared::rhythm_data()->read();
    }());
  };
  const auto color = [this] {
    return runtime_.block_on([]() -> runtime::Task<std::vector<std::uint8_t>> {
      co_return *co_await shared::screen_color()->read();
    }());
  };
  const Case cases[] = {
      {pb::MusicRhythm, pb::Rhythm, "MusicRhythm", "Rhythm",
       [&] { return levels() == std::vector<float>(22, 6.0f); },
       [&] { return peers.rhythm.record.open == 0; }},
      {pb::ScreenLight, pb::ScreenCapture, "ScreenLight", "ScreenCapture",
       [&] {
         return color() == std::vector<std::uint8_t>{100, 50, 25};
       },
       [&] { return peers.screens.record.open == 0; }},
      // Its call is held open, so that the stop cancels it at the service.
      {pb::SystemInfoSync, pb::SystemInfo, "SystemInfoSync", "SystemInfo",
       [&] { return peers.system_info.open == 1; }, [&] { return peers.system_info.open == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.feature, true),
              fmt::format("false Required service {} is not running.", c.service_name));
    file(c.service);
    EXPECT_EQ(outcome(c.feature, true), fmt::format("true Feature {} started.", c.name));
    EXPECT_TRUE(eventually(c.working));
    EXPECT_EQ(outcome(c.feature, true), "false Feature is already running.");
    EXPECT_EQ(outcome(c.feature, false), fmt::format("true Feature {} stopped.", c.name));
    EXPECT_TRUE(eventually(c.ended));
    EXPECT_EQ(outcome(c.feature, false), "false Feature is not running.");
  }
}

TEST_F(ControlFeature, RefusesAFeatureOutsideTheEnumAfterTheSessionCheck) {
  for (int feature : {3, -1}) {
    pb::ControlFeatureResponse reply;
    const auto status = call(feature, true, reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "Invalid feature type");
  }
  pb::ControlFeatureResponse reply;
  // In the loop 3 is refused for its value; with a bad session the same 3 gets the session
  // message, which shows the order of the checks. The status code is the same for both, so the
  // text has to tell them apart.
  const auto status = call(3, true, reply, "no such session");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "The provided client session ID is invalid or has expired.");
}

}  // namespace
