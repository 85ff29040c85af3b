#include "features/open_close_controller.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "companions/simulator.hpp"
#include "hid.pb.h"
#include "platform/process.hpp"
#include "platform/support.hpp"
#include "platform/tcp_table.hpp"
#include "rpc/client/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using features::ServiceSupervision;
using platform::WaitOutcome;
using shared::ServiceType;
namespace fs = std::filesystem;

// An upper bound for slow machines, not a delay: a wait returns as soon as the process ends.
constexpr auto kGenerous = 30s;

// Whether process `pid` has ended (or is gone), seen without reaping it.
bool has_ended(std::uint32_t pid) {
  // This can block for up to kGenerous, so a process that is just shutting down counts as ended. A
  // process that cannot be opened counts as ended too.
  auto process = platform::open_process(pid);
  return !process || process->wait(kGenerous) == WaitOutcome::Ended;
}

// Whether a process listens on local TCP `port`.
bool listened_on(std::uint16_t port) {
  for (auto family : {platform::IpFamily::V4, platform::IpFamily::V6}) {
    auto rows = platform::tcp_table(family, platform::TcpRows::Listeners, port);
    if (rows && !rows->empty()) return true;
  }
  return false;
}

// Moves the process into a network namespace of its own, so that the
// companions' fixed ports meet nothing else, not even the companions of tests
// run beside it. A base of the fixture, because it must come before the
// runtime's threads: a thread stays in the namespace it was made in, and so
// does every companion it launches.
class OwnNetwork {
 protected:
  OwnNetwork() {
    static const std::string error = companions_test::enter_private_network();
    network_error_ = error;
  }
  std::string network_error_;
};

// The companions of the build's exe/ folder, started through fresh
// registries. The supervision's pauses (the connect wait, the wait for a
// stopped companion's end) run on the test's clock, each skipped once what it
// waits for has happened.
class StartStopService : public OwnNetwork,
                         public test_support::OnManualClock,
                         public testing::Test {
 protected:
  void SetUp() override {
    if (!network_error_.empty()) GTEST_SKIP() << network_error_;
    supervision_.launch.program_path = fs::path(ONDARA_EXE_DIR).parent_path() / "ondara_manager";
  }

  // Stops what a test left recorded.
  void TearDown() override {
    for (auto pid : recorded_pids()) (void)stop(pid);
  }

  // Runs `task` to its end. Each time it pauses on the clock, the pause is
  // skipped once `ready` holds: what the pause stands for has happened.
  template <class T>
  T drive(runtime::Task<T> task, const std::function<bool()>& ready) {
    auto handle = runtime::spawn(runtime_.executor(), std::move(task));
    for (;;) {
      EXPECT_TRUE(
          test_support::eventually([&] { return handle.is_finished() || clock_.sleepers() > 0; }));
      if (handle.is_finished()) break;
      EXPECT_TRUE(test_support::eventually(ready));
      clock_.advance_to_next();
    }
    return *runtime_.block_on(handle.join());
  }

  // Companions are looked for in `dir_` alone from now on.
  void use_own_folder() { supervision_.launch.program_path = dir_.path() / "ondara_manager"; }

  // A companion `name` in `dir_` that runs the built one with `script`.
  void scripted_companion(const std::string& name, const std::string& script_variable,
                          const std::string& script) {
    const auto script_path = test_support::write_file(dir_.path() / (name + ".script"), script);
    // With exec the companion replaces the shell and keeps its PID, so the PID that the launch
    // recorded is the one a kill has to reach.
    test_support::write_file(dir_.path() / name,
                             fmt::format("#!/bin/sh\n{}={} exec {}/{}\n", script_variable,
                                         script_path.string(), ONDARA_EXE_DIR, name),
                             true);
  }

  // The port that the companion of `type` serves on; 0 for none.
  std::uint16_t port_of(ServiceType type) const {
    const auto endpoint = supervision_.endpoints.find(type);
    if (endpoint == supervision_.endpoints.end()) return 0;
    const auto& text = endpoint->second;
    return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  }

  // A start whose connect waits until the companion listens, unless
  // `until_listening` is false: it then connects at once.
  std::expected<std::uint32_t, std::string> start(ServiceType type, bool until_listening = true) {
    return drive(features::start_service(supervision_, type),
                 [=, this] { return !until_listening || listened_on(port_of(type)); });
  }
  // A stop whose wait for the killed companion ends once it has ended.
  std::expected<void, std::string> stop(std::uint32_t pid) {
    return drive(features::stop_service(supervision_, pid), [pid] { return has_ended(pid); });
  }

  runtime::Task<std::set<std::uint32_t>> recorded() {
    auto services = co_await supervision_.running_services->read();
    std::set<std::uint32_t> pids;
    for (const auto& [pid, record] : *services) pids.insert(pid);
    co_return pids;
  }
  std::set<std::uint32_t> recorded_pids() { return runtime_.block_on(recorded()); }

  // Gives nullopt when the PID has no record, so a missing record and a wrong type both fail a
  // comparison.
  std::optional<ServiceType> recorded_type(std::uint32_t pid) {
    return runtime_.block_on([this, pid]() -> runtime::Task<std::optional<ServiceType>> {
      auto services = co_await supervision_.running_services->read();
      auto record = services->find(pid);
      if (record == services->end()) co_return std::nullopt;
      co_return record->second.service_type;
    }());
  }

  // The returned client is a copy and stays usable after the registry has dropped its entry.
  std::optional<shared::ServiceClient> client_of(ServiceType type) {
    return runtime_.block_on([this, type]() -> runtime::Task<std::optional<shared::ServiceClient>> {
      auto clients = co_await supervision_.active_clients->read();
      auto client = clients->find(type);
      if (client == clients->end()) co_return std::nullopt;
      co_return client->second;
    }());
  }

  // Whether the companion whose launch line `out` holds has ended and left
  // no record.
  testing::AssertionResult launched_and_gone(const std::string& out) {
    std::uint32_t pid = 0;
    // The %*s skips the service name without counting it, so a result of 1 means that the PID was
    // read. The launch line has to be the first thing in the output.
    if (std::sscanf(out.c_str(), "Successfully started standard service %*s with PID: %u", &pid) !=
        1) {
      return testing::AssertionFailure() << "no launch line in " << out;
    }
    // Waits for the process first and looks at the records only after that.
    if (!has_ended(pid)) return testing::AssertionFailure() << pid << " still runs";
    if (!recorded_pids().empty()) return testing::AssertionFailure() << "a record is left";
    return testing::AssertionSuccess();
  }

  runtime::Runtime runtime_;
  test_support::TempDir dir_;
  ServiceSupervision supervision_{
      .active_clients = std::make_shared<runtime::RwLock<shared::ActiveClients>>(),
      .running_services = std::make_shared<runtime::RwLock<shared::RunningServices>>(),
      .launch = {},
      .endpoints = shared::service_endpoints(),
  };
};

TEST_F(StartStopService, StartedHidBridgeIsConnectedAndRecordedUntilItsStop) {
  auto pid = start(ondara_manager::CommonHid);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(recorded_pids(), std::set<std::uint32_t>{*pid});
  EXPECT_EQ(recorded_type(*pid), ondara_manager::CommonHid);

  // The filed client reaches the bridge itself.
  auto client = client_of(ondara_manager::CommonHid);
  ASSERT_TRUE(client && std::holds_alternative<shared::HidServiceClient>(*client));
  auto channel = std::get<shared::HidServiceClient>(*client).channel;
  // A real call shows that the filed channel leads to a working bridge, which the entry in the
  // registry alone would not.
  auto reply = runtime_.block_on(
      channel->unary("/hid.HidService/GetVersion", hid::VersionRequest().SerializeAsString()));
  ASSERT_TRUE(reply) << reply.error().message;
  hid::VersionResponse version;
  ASSERT_TRUE(version.ParseFromString(*reply));
  EXPECT_EQ(version.base_version(), "2.4.1");

  EXPECT_TRUE(stop(*pid));
  EXPECT_TRUE(has_ended(*pid));
  EXPECT_EQ(recorded_pids(), std::set<std::uint32_t>{});
  EXPECT_FALSE(client_of(ondara_manager::CommonHid));

  // The first stop removed the record, so the same PID is now as unknown as one that was never
  // started.
  const auto unknown = std::unexpected(fmt::format("Process with PID {} not found.", *pid));
  EXPECT_EQ(stop(*pid), unknown);
  EXPECT_EQ(stop(0), std::unexpected(std::string("Process with PID 0 not found.")));
}

TEST_F(StartStopService, KeyboardMonitorIsRecordedWithoutAClient) {
  auto pid = start(ondara_manager::KeyboardMonitor);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(recorded_type(*pid), ondara_manager::KeyboardMonitor);
  // The registry has to be empty as a whole: the monitor must not file a client under any type.
  EXPECT_EQ(runtime_.block_on([this]() -> runtime::Task<std::size_t> {
    auto clients = co_await supervision_.active_clients->read();
    co_return clients->size();
  }()),
            0u);
  EXPECT_TRUE(stop(*pid));
  EXPECT_TRUE(has_ended(*pid));
}

TEST_F(StartStopService, ExecutableThatCannotBeLaunchedRecordsNothing) {
  // The temporary folder holds no companions, so both launches fail. One case is a type that gets
  // a client and the other one that does not.
  use_own_folder();
  struct Case {
    ServiceType type;
    const char* text;
  };
  for (const Case& c :
       {Case{ondara_manager::Rhythm, "Failed to start service beat_host.exe."},
        Case{ondara_manager::KeyboardMonitor, "Failed to start service keywatch_host.exe."}}) {
    EXPECT_EQ(start(c.type), std::unexpected(std::string(c.text)));
  }
  EXPECT_EQ(recorded_pids(), std::set<std::uint32_t>{});
}

TEST_F(StartStopService, CompanionThatIsNotListeningInTimeIsKilledAndNotRecorded) {
  use_own_folder();
  scripted_companion("frame_host.exe", "ONDARA_FRAME_SCRIPT", "start_delay_ms 5000\n");
  // A client that an earlier start left stays.
  runtime_.block_on([this]() -> runtime::Task<void> {
    auto clients = co_await supervision_.active_clients->write();
    clients->emplace(ondara_manager::ScreenCapture, shared::ScreenServiceClient{});
  }());

  testing::internal::CaptureStdout();
  auto started = start(ondara_manager::ScreenCapture, false);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(started,
            std::unexpected(std::string("Failed to connect to ScreenCapture: transport error")));
  EXPECT_TRUE(launched_and_gone(out));
  auto client = client_of(ondara_manager::ScreenCapture);
  ASSERT_TRUE(client);
  EXPECT_EQ(std::get<shared::ScreenServiceClient>(*client).channel, nullptr);
}

TEST_F(StartStopService, StoppingOneOfTwoRecordsOfATypeDropsTheTypesClient) {
  // The second companion cannot take the port, but the first one answers its
  // connect: both are recorded.
  auto first = start(ondara_manager::Rhythm);
  auto second = start(ondara_manager::Rhythm);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(recorded_pids(), (std::set<std::uint32_t>{*first, *second}));

  // The second has ended by itself by now; its stop still removes the record.
  EXPECT_TRUE(has_ended(*second));
  auto stopped = stop(*second);
  EXPECT_TRUE(stopped) << stopped.error();
  // Clients are filed by type and not by PID, so this stop takes away the client although the
  // first companion is still recorded. TearDown stops that one.
  EXPECT_FALSE(client_of(ondara_manager::Rhythm));
  EXPECT_EQ(recorded_pids(), std::set<std::uint32_t>{*first});
}

TEST_F(StartStopService, FailedKillStillRemovesTheRecordAndTheClient) {
  // A record without a process handle, as an elevated start without one
  // leaves it: its kill fails.
  auto pid = start(ondara_manager::SystemInfo);
  ASSERT_TRUE(pid) << pid.error();
  // PID 0 stands for the record whose kill fails. It shares its type with the companion started
  // above, so the test can see what happens to that type's client.
  runtime_.block_on(shared::register_running_service(
      supervision_.running_services, 0,
      shared::ServiceRecord{platform::ProcessHandle(platform::ProcessHandle::Kind::Elevated, {}),
                            ondara_manager::SystemInfo}));

  // The empty handle makes the kill report EBADF. The error is returned, yet record 0 and the
  // client are removed all the same, while the real companion keeps its record.
  EXPECT_EQ(stop(0), std::unexpected(fmt::format("Failed to kill process 0: {}",
                                                 platform::OsError{EBADF}.text())));
  EXPECT_EQ(recorded_pids(), std::set<std::uint32_t>{*pid});
  EXPECT_FALSE(client_of(ondara_manager::SystemInfo));
}

TEST_F(StartStopService, StartAbortedBeforeItsRecordLeavesNothingRunning) {
  // The start connects, then waits for the registry that the test holds.
  testing::internal::CaptureStdout();
  auto held = supervision_.active_clients->try_write();
  ASSERT_TRUE(held);
  auto start = runtime::spawn(runtime_.executor(),
                              features::start_service(supervision_, ondara_manager::Rhythm));
  ASSERT_TRUE(test_support::eventually([&] { return clock_.sleepers() == 1; }));
  ASSERT_TRUE(
      test_support::eventually([&] { return listened_on(port_of(ondara_manager::Rhythm)); }));
  clock_.advance_to_next();
  ASSERT_TRUE(
      test_support::eventually([&] { return supervision_.active_clients->waiters() == 1; }));
  start.abort();
  auto outcome = runtime_.block_on(start.join());
  held.reset();
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_TRUE(launched_and_gone(out));
  EXPECT_FALSE(client_of(ondara_manager::Rhythm));
}

}  // namespace
