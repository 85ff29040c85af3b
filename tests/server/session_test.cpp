/*
 * Tests sessions without the network, by running the session manager and the service's handler on
 * a runtime inside the test. The first tests cover ids and their validation. The ClientSessions
 * tests follow one cycle: opening a stream creates a session, sets the loop-check flag and stops
 * the devices, and dropping the last stream removes it, clears the flag and starts them again.
 * Removal happens in the background after the drop, so its results are polled for. Held stops and
 * starts place an abort or a new opening in the middle of a sweep.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_device.hpp"
#include "runtime/runtime.hpp"
#include "server/my_ondara_manager.hpp"
#include "test_context.hpp"

namespace server_test {
namespace {

namespace pb = ::ondara_manager;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SessionManager, CountsClientIdsFromOneAndNeverGivesOneOutTwice) {
  runtime::Runtime runtime(2);
  runtime.block_on([]() -> runtime::Task<void> {
    shared::SessionManager sessions;
    const auto first = co_await sessions.create_session();
    const auto second = co_await sessions.create_session();
    EXPECT_EQ(first.client_id, 1u);
    EXPECT_EQ(second.client_id, 2u);
    EXPECT_NE(first.session_id, second.session_id);
    // Removing both sessions empties the manager, yet the next id is 3: the counter neither
    // restarts nor fills gaps.
    co_await sessions.destroy_session(1);
    co_await sessions.destroy_session(2);
    EXPECT_TRUE(co_await sessions.is_empty());
    const auto third = co_await sessions.create_session();
    EXPECT_EQ(third.client_id, 3u);
    EXPECT_FALSE(co_await sessions.is_empty());
  }());
}

TEST(SessionManager, SessionIdsAreLowerCaseVersionFourUuids) {
  runtime::Runtime runtime(2);
  runtime.block_on([]() -> runtime::Task<void> {
    shared::SessionManager sessions;
    // The fixed 4 is the UUID version and [89ab] its variant digit. The classes hold no capitals,
    // so an upper-case id would fail.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Ids differ from session to session, and one sample could fit by luck, so 50 are tried.
    for (int i = 0; i < 50; ++i) {
      const auto session = co_await sessions.create_session();
      EXPECT_TRUE(std::regex_match(session.session_id, uuid_v4)) << session.session_id;
    }
  }());
}

TEST(SessionManager, ChecksTheSessionIdByteForByte) {
  runtime::Runtime runtime(2);
  runtime.block_on([]() -> runtime::Task<void> {
    shared::SessionManager sessions;
    const auto session = co_await sessions.create_session();
    // A valid id yields the client id it belongs to, not just a yes.
    EXPECT_EQ(co_await sessions.validate_session(session.session_id), session.client_id);
    std::string upper = session.session_id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Changed case, a trailing space or newline and an empty id must all fail, which rules out
    // trimming and case folding.
    for (const std::string& refused :
         {upper, session.session_id + " ", session.session_id + "\n", std::string()}) {
      auto outcome = co_await sessions.validate_session(refused);
      EXPECT_FALSE(outcome.has_value()) << refused;
      // An EXPECT does not stop the test, and the error may be read just when there is no value.
      if (outcome) continue;
      EXPECT_EQ(outcome.error().code, rpc::StatusCode::InvalidArgument);
      EXPECT_EQ(outcome.error().message,
                "The provided client session ID is invalid or has expired.");
    }
    // An unknown client id changes nothing.
    co_await sessions.destroy_session(99);
    EXPECT_TRUE((co_await sessions.validate_session(session.session_id)).has_value());
  }());
}

// The session handler over fresh state with two fake devices.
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

  // Opens a session and gives its stream and the ids of its one item.
  std::pair<gen_proto::ondara_manager::ClientMonitoringStream, pb::ClientSessionInfo> open() {
    // The stream is handed to the caller because it keeps the session alive: dropping it is how a
    // test ends the session. The inner has_value tells an item from the end of the stream.
    return runtime_.block_on(
        [this]() -> runtime::Task<std::pair<gen_proto::ondara_manager::ClientMonitoringStream,
                                            pb::ClientSessionInfo>> {
          auto stream = co_await manager_.start_client_monitoring(pb::Empty{});
          EXPECT_TRUE(stream.has_value());
          auto item = co_await stream->next();
          EXPECT_TRUE(item.has_value() && item->has_value());
          co_return std::pair{std::move(*stream), (*item)->client_info()};
        }());
  }

  bool loop_check() {
    return runtime_.block_on([this]() -> runtime::Task<bool> {
      co_return *co_await context_.device_loop_check->read();
    }());
  }

  // Asks the manager itself, so it also notices a session whose id the test never learned.
  bool no_session() {
    return runtime_.block_on([this]() -> runtime::Task<bool> {
      auto manager = co_await context_.session_manager->read();
      co_return co_await manager->is_empty();
    }());
  }

  // Capturing by reference is fine here because block_on returns after the coroutine has finished.
  bool session_open(const std::string& session_id) {
    return runtime_.block_on([&]() -> runtime::Task<bool> {
      co_return (co_await manager_.validate_session(session_id)).has_value();
    }());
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
  testing::internal::CaptureStdout();
  auto [stream, info] = open();
  // The capture covers the opening alone, and exactly one line must come out of it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[SessionManager] ✅ New session created with client_id: 1, session_id: " +
                info.session_id() + "\n");
  EXPECT_EQ(info.client_id(), 1u);
  EXPECT_TRUE(loop_check());
  EXPECT_THAT(sweeps(), ElementsAre("stop"));
  EXPECT_TRUE(session_open(info.session_id()));

  testing::internal::CaptureStdout();
  { auto dropped = std::move(stream); }
  // Two stops and two starts make 4 entries. Waiting for them before the capture ends gives the
  // background removal time to print its lines.
  ASSERT_TRUE(eventually([&] { return log_.entries().size() == 4; }));
  const auto out = testing::internal::GetCapturedStdout();
  // The order matters: the session is removed before the manager finds that no client is left.
  EXPECT_EQ(out,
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
  // The second opening stops the devices again and does not rely on the first sweep.
  EXPECT_THAT(sweeps(), ElementsAre("stop", "stop"));

  const std::string first_id = first_info.session_id();
  { auto dropped = std::move(first); }
  // Once the first id is refused its removal has taken place, so the unchanged flag and sweeps
  // below are not merely early readings.
  ASSERT_TRUE(eventually([&] { return !session_open(first_id); }));
  EXPECT_TRUE(loop_check());
  EXPECT_THAT(sweeps(), ElementsAre("stop", "stop"));

  { auto dropped = std::move(second); }
  ASSERT_TRUE(eventually([&] { return no_session(); }));
  // Three sweeps over two devices make 6 entries. The session can be gone before the starts are
  // logged, so both are awaited.
  ASSERT_TRUE(eventually([&] { return log_.entries().size() == 6; }));
  EXPECT_FALSE(loop_check());
  EXPECT_THAT(sweeps(), ElementsAre("stop", "stop", "start"));

  auto [third, third_info] = open();
  EXPECT_EQ(third_info.client_id(), 3u);
}

TEST_F(ClientSessions, ACallerThatGoesAwayWhileTheDevicesStopLeavesNoSessionBehind) {
  // Held stops keep the opening inside its sweep, so that the abort can hit it there.
  device_a_->hold_stop = true;
  device_b_->hold_stop = true;
  // Coroutine lambdas take what they use as parameters: their captures
  // would die with the closure before the spawned task ends.
  auto call = runtime::spawn(runtime_.executor(),
                             [](const server::MyOndaraManager& manager) -> runtime::Task<void> {
                               auto stream = co_await manager.start_client_monitoring(pb::Empty{});
                               ADD_FAILURE() << "the aborted call got its stream";
                             }(manager_));
  // Waits until a stop has begun. An earlier abort could end the call before it had created a
  // session.
  ASSERT_TRUE(eventually([&] {
    auto entries = log_.entries();
    return !entries.empty() && entries.front().ends_with(":stopping");
  }));
  call.abort();
  // The aborted call must finish while the stops are still held, so the caller does not wait for
  // the devices.
  ASSERT_TRUE(eventually([&] { return call.is_finished(); }));
  device_a_->hold_stop = false;
  device_b_->hold_stop = false;

  // The sweep that had begun ends, and the abandoned session is removed with
  // the devices started again.
  ASSERT_TRUE(eventually([&] { return no_session(); }));
  // Each device is started once, and a start is the last entry, so no stop comes after the
  // restart.
  ASSERT_TRUE(eventually([&] {
    auto entries = log_.entries();
    return !entries.empty() && entries.back().ends_with(":start") &&
           std::count_if(entries.begin(), entries.end(),
                         [](const auto& e) { return e.ends_with(":start"); }) == 2;
  }));
  EXPECT_FALSE(loop_check());
  auto entries = log_.entries();
  // Both stops were logged in full: the abort did not cut the sweep short for the second device.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.ends_with(":stop"); }),
            2);
}

TEST_F(ClientSessions, AnOpeningCancelsTheRestartInFlightAndStopsTheDevices) {
  auto [first, first_info] = open();
  // Set before the stream is dropped, so that the restart which follows gets stuck in its first
  // start.
  device_a_->hold_start = true;
  device_b_->hold_start = true;
  { auto dropped = std::move(first); }
  ASSERT_TRUE(eventually([&] { return log_.entries().back().ends_with(":starting"); }));

  // The device whose start never ends keeps no new session out.
  auto [second, second_info] = open();
  EXPECT_EQ(second_info.client_id(), 2u);
  EXPECT_TRUE(loop_check());
  const auto entries = log_.entries();
  // Two stops from the first opening, one starting and two stops from the second opening make 5.
  // The single starting entry shows that the stuck device kept the restart from reaching the other
  // one.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(entries[2].ends_with(":starting"));
  EXPECT_TRUE(entries[3].ends_with(":stop"));
  EXPECT_TRUE(entries[4].ends_with(":stop"));

  // The cancelled restart does not go on once the device would answer.
  device_a_->hold_start = false;
  device_b_->hold_start = false;
  // A held start looks at its flag every 5 ms, so 50 ms is ample for a surviving restart to log
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_.entries().size(), 5u);
  EXPECT_TRUE(session_open(second_info.session_id()));

  // Its own removal restarts the devices as usual.
  { auto dropped = std::move(second); }
  // The 5 earlier entries and two starts make 7, so the cancelled restart does not hinder a later
  // one.
  ASSERT_TRUE(eventually([&] { return log_.entries().size() == 7; }));
  EXPECT_FALSE(loop_check());
  EXPECT_TRUE(log_.entries().back().ends_with(":start"));
}

TEST_F(ClientSessions, WithNoDeviceTheSessionsOnlySwitchTheFlag) {
  // Emptying the registry leaves the sweeps nothing to visit. The temporary guard releases the
  // lock before the session is opened.
  runtime_.block_on(
      [this]() -> runtime::Task<void> { (co_await context_.device_registry->write())->clear(); }());
  auto [stream, info] = open();
  EXPECT_TRUE(loop_check());
  { auto dropped = std::move(stream); }
  // With no devices there is no log entry to wait for, so the flag is the sign that the removal
  // has run.
  ASSERT_TRUE(eventually([&] { return !loop_check(); }));
  EXPECT_THAT(log_.entries(), IsEmpty());
}

}  // namespace
}  // namespace server_test
