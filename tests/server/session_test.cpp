#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fake_device.hpp"
#include "runtime/manual_clock.hpp"
#include "runtime/runtime.hpp"
#include "server/my_ondara_manager.hpp"
#include "test_context.hpp"

namespace server_test {
namespace {

namespace pb = ::ondara_manager;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SessionManager, CountsClientIdsFromOneAndNeverGivesOneOutTwice) {
  shared::SessionManager sessions;
  const auto first = sessions.create_session();
  const auto second = sessions.create_session();
  EXPECT_EQ(first.client_id, 1u);
  EXPECT_EQ(second.client_id, 2u);
  EXPECT_NE(first.session_id, second.session_id);
  EXPECT_FALSE(sessions.destroy_session(1));
  EXPECT_TRUE(sessions.destroy_session(2)) << "the last removal says so";
  EXPECT_TRUE(sessions.is_empty());
  const auto third = sessions.create_session();
  EXPECT_EQ(third.client_id, 3u);
  EXPECT_FALSE(sessions.is_empty());
}

TEST(SessionManager, SessionIdsAreLowerCaseVersionFourUuids) {
  shared::SessionManager sessions;
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    const auto session = sessions.create_session();
    EXPECT_TRUE(std::regex_match(session.session_id, uuid_v4)) << session.session_id;
  }
}

TEST(SessionManager, ChecksTheSessionIdByteForByte) {
  shared::SessionManager sessions;
  const auto session = sessions.create_session();
  EXPECT_EQ(sessions.validate_session(session.session_id), session.client_id);
  std::string upper = session.session_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& refused :
       {upper, session.session_id + " ", session.session_id + "\n", std::string()}) {
    EXPECT_EQ(sessions.validate_session(refused), std::nullopt) << refused;
  }
  // An unknown client id changes nothing.
  EXPECT_FALSE(sessions.destroy_session(99));
  EXPECT_EQ(sessions.validate_session(session.session_id), session.client_id);
}

// The session handler over fresh state with two fake devices, on a clock of
// its own: a monitor's pause, and a fake device's hold, pass only when the
// test moves the clock on.
class ClientSessions : public ::testing::Test {
 protected:
  // Registers the devices before a test opens a session. The write guard ends with the coroutine
  // and so does not block the handler's later use of the registry.
  ClientSessions() {
    runtime_.block_on([this]() -> runtime::Task<void> {
      auto registry = co_await context_.device_registry->write();
      registry->emplace("a", device_a_);
      registry->emplace("b", device_b_);
    }());
  }

  using Stream = gen_proto::ondara_manager::ClientMonitoringStream;

  // Opens a session and gives its stream and the ids of its one item.
  std::pair<Stream, pb::ClientSessionInfo> open() {
    return runtime_.block_on([](const server::MyOndaraManager& manager)
                                 -> runtime::Task<std::pair<Stream, pb::ClientSessionInfo>> {
      auto stream = co_await manager.start_client_monitoring(pb::Empty{});
      EXPECT_TRUE(stream.has_value());
      auto item = co_await stream->next();
      EXPECT_TRUE(item.has_value() && item->has_value());
      co_return std::pair{std::move(*stream), (*item)->client_info()};
    }(manager_));
  }

  template <class Condition>
  bool on_clock_until(Condition condition) {
    return advance_until(clock_, condition);
  }

  bool loop_check() {
    return runtime_.block_on([this]() -> runtime::Task<bool> {
      co_return *co_await context_.device_loop_check->read();
    }());
  }

  bool no_session() {
    return runtime_.block_on([this]() -> runtime::Task<bool> {
      auto manager = co_await context_.session_manager->read();
      co_return manager->is_empty();
    }());
  }

  // Capturing by reference is fine here because block_on returns after the coroutine has finished.
  bool session_open(const std::string& session_id) {
    return runtime_.block_on([&]() -> runtime::Task<bool> {
      co_return (co_await manager_.validate_session(session_id)).has_value();
    }());
  }

  std::size_t logged(std::string_view operation) {
    const auto entries = log_.entries();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](auto& e) {
      return e.ends_with(":" + std::string(operation));
    }));
  }

  // The logged calls, without the order between the two devices of one sweep.
  std::vector<std::string> sweeps() {
    std::vector<std::string> out;
    auto entries = log_.entries();
    // Takes the entries in pairs, one per device. For example a:stop, b:stop, b:start, a:start
    // gives stop, start. An unpaired last entry is left out, and an empty log gives an empty list.
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
      auto op_a = entries[i].substr(entries[i].find(':') + 1);
      auto op_b = entries[i + 1].substr(entries[i + 1].find(':') + 1);
      EXPECT_EQ(op_a, op_b) << "a sweep mixes operations";
      // Comparing first characters is enough because the devices are named a and b.
      EXPECT_NE(entries[i].front(), entries[i + 1].front()) << "a sweep visits one device twice";
      out.push_back(op_a);
    }
    return out;
  }

  // Declared before the runtime, so the runtime's tasks end first.
  runtime::ManualClock clock_;
  // The manager is built from context_, and the devices refer to log_, so both stand before their
  // users.
  runtime::Runtime runtime_{4};
  TempDir dir_;
  server::ManagerContext context_ = fresh_context(dir_.path());
  server::MyOndaraManager manager_{context_};
  CallLog log_;
  std::shared_ptr<FakeDevice> device_a_ = std::make_shared<FakeDevice>("a", log_);
  std::shared_ptr<FakeDevice> device_b_ = std::make_shared<FakeDevice>("b", log_);
};

TEST_F(ClientSessions, OpeningStopsEveryDeviceAndTheLastRemovalStartsThemAgain) {
  const auto opened_at = clock_.now();
  testing::internal::CaptureStdout();
  auto [stream, info] = open();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[SessionManager] ✅ New session created with client_id: 1, session_id: " +
                info.session_id() + "\n");
  EXPECT_EQ(info.client_id(), 1u);
  EXPECT_TRUE(loop_check());
  EXPECT_THAT(sweeps(), ElementsAre("stop"));
  EXPECT_TRUE(session_open(info.session_id()));

  // The monitor looks at the stream once a second; a dropped stream is seen
  // at its next look and not before.
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(clock_.next_deadline(), opened_at + 1s);
  testing::internal::CaptureStdout();
  { auto dropped = std::move(stream); }
  clock_.advance(1s - 1ns);
  EXPECT_EQ(clock_.next_deadline(), opened_at + 1s);
  EXPECT_TRUE(session_open(info.session_id()));
  clock_.advance(1ns);
  ASSERT_TRUE(eventually([&] { return log_.entries().size() == 4; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "🔍 Validated session for client_id: 1\n"
            "[MyOndaraManager] 🔓︎ Disconnected Connect ClientID:1\n"
            "[SessionManager] 🔍 Starting destroy_session for client_id: 1\n"
            "[SessionManager] ✅ Session removed for client_id: 1\n"
            "[MyOndaraManager] 🔓︎ No client connected, stopping device loop check status\n");
  EXPECT_TRUE(no_session());
  EXPECT_FALSE(loop_check());
  EXPECT_THAT(sweeps(), ElementsAre("stop", "start"));
  EXPECT_FALSE(session_open(info.session_id()));
}

TEST_F(ClientSessions, OverlappingSessionsStartTheDevicesOnlyAfterTheLastOneLeaves) {
  auto [first, first_info] = open();
  auto [second, second_info] = open();
  EXPECT_EQ(first_info.client_id(), 1u);
  EXPECT_EQ(second_info.client_id(), 2u);
  EXPECT_THAT(sweeps(), ElementsAre("stop", "stop"));

  const std::string first_id = first_info.session_id();
  { auto dropped = std::move(first); }
  ASSERT_TRUE(on_clock_until([&] { return !session_open(first_id); }));
  EXPECT_TRUE(loop_check());
  EXPECT_THAT(sweeps(), ElementsAre("stop", "stop"));

  { auto dropped = std::move(second); }
  ASSERT_TRUE(on_clock_until([&] { return log_.entries().size() == 6; }));
  EXPECT_TRUE(no_session());
  EXPECT_FALSE(loop_check());
  EXPECT_THAT(sweeps(), ElementsAre("stop", "stop", "start"));

  auto [third, third_info] = open();
  EXPECT_EQ(third_info.client_id(), 3u);
}

TEST_F(ClientSessions, RemovalsThatLeaveASessionOpenDoNotWaitForAnOpeningInProgress) {
  auto [kept, kept_info] = open();
  constexpr int kDropped = 200;
  std::vector<std::string> dropped_ids;
  {
    std::vector<Stream> dropped;
    for (int i = 0; i < kDropped; ++i) {
      auto [stream, info] = open();
      dropped.push_back(std::move(stream));
      dropped_ids.push_back(info.session_id());
    }
  }
  // An opening whose stop sweep hangs on a device holds the openings' turn.
  device_a_->hold_stop = true;
  device_b_->hold_stop = true;
  auto opening = runtime::spawn(runtime_.executor(),
                                [](const server::MyOndaraManager& manager) -> runtime::Task<void> {
                                  (void)co_await manager.start_client_monitoring(pb::Empty{});
                                }(manager_));
  ASSERT_TRUE(eventually([&] { return logged("stopping") == 1; }));

  // Every dropped session goes while that opening still waits.
  const auto all_refused = [&] {
    return std::none_of(dropped_ids.begin(), dropped_ids.end(),
                        [&](const auto& id) { return session_open(id); });
  };
  clock_.advance(1s);
  ASSERT_TRUE(eventually(all_refused));
  EXPECT_FALSE(opening.is_finished());
  EXPECT_TRUE(session_open(kept_info.session_id()));

  device_a_->hold_stop = false;
  device_b_->hold_stop = false;
  ASSERT_TRUE(on_clock_until([&] { return opening.is_finished(); }));
  EXPECT_TRUE(loop_check());
  EXPECT_EQ(logged("start"), 0u) << "a device started while sessions are open";
}

TEST_F(ClientSessions, ACallerThatGoesAwayWhileTheDevicesStopLeavesNoSessionBehind) {
  device_a_->hold_stop = true;
  device_b_->hold_stop = true;
  // Coroutine lambdas take what they use as parameters: their captures
  // would die with the closure before the spawned task ends.
  auto call = runtime::spawn(runtime_.executor(),
                             [](const server::MyOndaraManager& manager) -> runtime::Task<void> {
                               auto stream = co_await manager.start_client_monitoring(pb::Empty{});
                               ADD_FAILURE() << "the aborted call got its stream";
                             }(manager_));
  ASSERT_TRUE(eventually([&] {
    auto entries = log_.entries();
    return !entries.empty() && entries.front().ends_with(":stopping");
  }));
  call.abort();
  ASSERT_TRUE(eventually([&] { return call.is_finished(); }));
  device_a_->hold_stop = false;
  device_b_->hold_stop = false;

  // The sweep that had begun ends, and the abandoned session is removed with
  // the devices started again.
  ASSERT_TRUE(on_clock_until([&] { return no_session() && logged("start") == 2; }));
  EXPECT_FALSE(loop_check());
  EXPECT_EQ(logged("stop"), 2u);
  EXPECT_TRUE(log_.entries().back().ends_with(":start"));
}

TEST_F(ClientSessions, AnOpeningCancelsTheRestartInFlightAndStopsTheDevices) {
  auto [first, first_info] = open();
  device_a_->hold_start = true;
  device_b_->hold_start = true;
  { auto dropped = std::move(first); }
  ASSERT_TRUE(on_clock_until([&] { return log_.entries().back().ends_with(":starting"); }));

  // The device whose start never ends keeps no new session out.
  auto [second, second_info] = open();
  EXPECT_EQ(second_info.client_id(), 2u);
  EXPECT_TRUE(loop_check());
  const auto entries = log_.entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(entries[2].ends_with(":starting"));
  EXPECT_TRUE(entries[3].ends_with(":stop"));
  EXPECT_TRUE(entries[4].ends_with(":stop"));

  // The cancelled restart is gone for good: once the device would answer,
  // only the new session's monitor still waits on the clock.
  device_a_->hold_start = false;
  device_b_->hold_start = false;
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  clock_.advance(100ms);
  EXPECT_EQ(log_.entries().size(), 5u);
  EXPECT_TRUE(session_open(second_info.session_id()));

  // Its own removal restarts the devices as usual.
  { auto dropped = std::move(second); }
  ASSERT_TRUE(on_clock_until([&] { return log_.entries().size() == 7; }));
  EXPECT_FALSE(loop_check());
  EXPECT_TRUE(log_.entries().back().ends_with(":start"));
}

TEST_F(ClientSessions, WithNoDeviceTheSessionsOnlySwitchTheFlag) {
  runtime_.block_on(
      [this]() -> runtime::Task<void> { (co_await context_.device_registry->write())->clear(); }());
  auto [stream, info] = open();
  EXPECT_TRUE(loop_check());
  { auto dropped = std::move(stream); }
  ASSERT_TRUE(on_clock_until([&] { return !loop_check(); }));
  EXPECT_THAT(log_.entries(), IsEmpty());
}

}  // namespace
}  // namespace server_test
