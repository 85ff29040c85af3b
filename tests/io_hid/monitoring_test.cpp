#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_folder.hpp"
#include "arrival_fixture.hpp"
#include "bridge_fixture.hpp"
#include "db/operations.hpp"
#include "io_hid/hid_client.hpp"
#include "runtime/fatal.hpp"

namespace hid_test {
namespace {

using runtime::testing::eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using TempDir = test_support::TempDir;

// Joins the device fixture to a running bridge and a filter store in a temporary folder. The state
// has a client from the start but no session id, because that has to come from the stream.
class Monitoring : public ArrivalFixture {
 protected:
  void SetUp() override {
    connect_state(runtime_, context_.hid_state, server_.endpoint(), std::nullopt);
  }
  // Stream handlers wait for items until they are told to end, so they are released here, before
  // the members are destroyed and the server shuts down.
  void TearDown() override { bridge_.end_all(); }

  // Holds the read lock on the state for the whole start, as the start takes the state by
  // reference.
  std::expected<void, io_hid::MonitoringStartError> start() {
    return runtime_.block_on(
        [](io_hid::DeviceContext devices)
            -> runtime::Task<std::expected<void, io_hid::MonitoringStartError>> {
          auto state = co_await devices.hid_state->read();
          co_return co_await io_hid::start_device_monitoring(*state, devices);
        }(context_));
  }

  // Hands the write guard itself to the update, which picks the overload that reloads the filters,
  // restarts monitoring and answers with a status. The tests that pass the state by reference use
  // the other overload, which returns nothing.
  std::expected<void, rpc::Status> restart() {
    return runtime_.block_on(
        [](io_hid::DeviceContext devices,
           std::filesystem::path db_root) -> runtime::Task<std::expected<void, rpc::Status>> {
          auto state = co_await devices.hid_state->write();
          co_return co_await io_hid::update_device_filters(std::move(state), std::move(db_root),
                                                           devices);
        }(context_, db_root()));
  }

  // Copies a slot's value out under the slot's own read lock, so the caller compares a plain
  // optional and holds no lock while it polls.
  template <class T>
  std::optional<T> slot(const shared::SharedSlot<T>& value) {
    return runtime_.block_on([](auto lock) -> runtime::Task<std::optional<T>> {
      auto held = co_await lock->read();
      co_return *held;
    }(value));
  }

  // Copies the members under the read lock, so a test can look at them after the lock is gone. The
  // slot members still need slot() to get at their value.
  shared::HidState fields() {
    return runtime_.block_on([](auto lock) -> runtime::Task<shared::HidState> {
      auto state = co_await lock->read();
      shared::HidState copy;
      copy.device_filters = state->device_filters;
      copy.client = state->client;
      copy.client_id = state->client_id;
      copy.session_id = state->session_id;
      copy.monitoring_task = state->monitoring_task;
      co_return copy;
    }(context_.hid_state));
  }

  // Takes the state's lock first and the task slot's lock second. It tells whether a handle is
  // stored, not whether the task still runs; task_finished answers that.
  bool has_task() {
    return runtime_.block_on([](auto lock) -> runtime::Task<bool> {
      auto state = co_await lock->read();
      auto task = co_await state->monitoring_task->read();
      co_return task->has_value();
    }(context_.hid_state));
  }

  // An empty slot gives false, so true means that a task was stored and has ended, not that none
  // was started.
  bool task_finished() {
    return runtime_.block_on([](auto lock) -> runtime::Task<bool> {
      auto state = co_await lock->read();
      auto task = co_await state->monitoring_task->read();
      co_return task->has_value() && (*task)->is_finished();
    }(context_.hid_state));
  }

  void store(const std::string& key, const std::string& value) {
    const auto stored = runtime_.block_on(
        db::insert_item(db_root(), std::string(io_hid::kFilterStore), key, value));
    // ASSERT_TRUE returns without a value, so a helper that uses it must return void.
    ASSERT_TRUE(stored.has_value());
  }
  static std::string encoded(const ondara_manager::OndaraDeviceFilter& filter) {
    return filter.SerializeAsString();
  }

  // The fixture doesn't create this path itself, so a test can put a plain file there and make
  // opening the store fail.
  std::filesystem::path db_root() const { return dir_.path() / "ondara_db"; }

  // The server takes the service by reference, so bridge_ must stay declared before server_: it is
  // then built first and destroyed last.
  HidStandIn bridge_;
  StandInServer server_{bridge_};
  TempDir dir_;
};

// The three filters differ in what is easily lost on the way: an absent interface number, values
// that are all 0, and an interface number of -1.
TEST_F(Monitoring, TheRequestCarriesOneFilterPerFilterInOrder) {
  set_filters({device_filter(ondara_manager::Keyboard, std::nullopt, 1, 2, 0xFF00, 1),
               device_filter(ondara_manager::Mouse, 0, 0, 0, 0, 0),
               device_filter(ondara_manager::Vendor, -1, 3, 4, 5, 6)});
  ASSERT_TRUE(start().has_value());
  const auto requests = bridge_.monitoring_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0].filters();
  ASSERT_EQ(sent.size(), 3);
  // Comparing the wire form proves that the absent interface number adds no bytes. Four one-byte
  // tags, three one-byte values and the usage page make 4 + 3 + 3 = 10 bytes; 0xFF00 needs 16
  // bits, so its varint takes three.
  EXPECT_EQ(sent[0].SerializeAsString(),
            std::string("\x08\x01\x10\x02\x18\x80\xFE\x03\x20\x01", 10));
  EXPECT_FALSE(sent[0].has_interface_number());
  // A 0 in a filter is sent as a set field, not left out, so the bridge can tell it from a missing
  // value.
  EXPECT_TRUE(sent[1].has_vendor_id() && sent[1].has_usage_page() && sent[1].has_usage());
  EXPECT_TRUE(sent[1].has_interface_number());
  EXPECT_EQ(sent[1].interface_number(), 0);
  EXPECT_EQ(sent[2].interface_number(), -1);
  EXPECT_EQ(sent[2].usage_page(), 5u);
  EXPECT_EQ(sent[2].usage(), 6u);
  EXPECT_TRUE(has_task());
}

// An empty filter list counts as a successful start: no call goes out and the task slot stays
// empty.
TEST_F(Monitoring, WithoutFiltersNothingStarts) {
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(bridge_.monitoring_requests().empty());
  EXPECT_FALSE(has_task());
}

TEST_F(Monitoring, AStartThatFailsSaysWhyAndLeavesTheTaskSlot) {
  set_filters({device_filter(ondara_manager::Keyboard)});
  bridge_.refuse_monitoring(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  const auto refused = start();
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().call_status.has_value());
  EXPECT_EQ(refused.error().call_status->code, rpc::StatusCode::PermissionDenied);
  EXPECT_EQ(refused.error().line(),
            "❌ HID GRPC Failed to Start Device Monitoring: Status { code: PermissionDenied, "
            "message: \"no\", metadata: [] }");

  const auto state = runtime::make_shared_cell(shared::HidState{});
  context_.hid_state = state;
  set_filters({device_filter(ondara_manager::Keyboard)});
  const auto no_client = start();
  ASSERT_FALSE(no_client.has_value());
  EXPECT_EQ(no_client.error().line(), "❌ HID GRPC Failed to Get Client");
  EXPECT_FALSE(has_task());
  EXPECT_EQ(bridge_.monitoring_requests().size(), 1u);
}

TEST_F(Monitoring, ClientInfoFillsTheSlotsAndShowsTheSessionIdMasked) {
  set_filters({device_filter(ondara_manager::Vendor)});
  ::testing::internal::CaptureStdout();
  // The success lines come from the start as well as from the items, so the capture is already
  // open here.
  ASSERT_TRUE(start().has_value());
  bridge_.push(0, client_info(7, "abcdef-123"));
  ASSERT_TRUE(eventually(
      [&] { return slot(fields().session_id) == std::optional<std::string>("abcdef-123"); }));
  EXPECT_EQ(slot(fields().client_id), 7u);
  // A second ClientInfo on the same stream replaces both values. This id has 8 characters but 10
  // bytes in UTF-8, so it shows whether masking counts characters.
  bridge_.push(0, client_info(8, "ünï-code"));
  ASSERT_TRUE(
      eventually([&] { return slot(fields().client_id) == std::optional<std::uint64_t>(8); }));
  EXPECT_EQ(slot(fields().session_id), "ünï-code");
  const auto out = ::testing::internal::GetCapturedStdout();
  // Four characters stay readable and each later one becomes a star: 10 characters give abcd and 6
  // stars. For the second id 4 stars follow, where a cut after 4 bytes would split the ï.
  EXPECT_THAT(out, HasSubstr("--- HID GRPC Start Device Monitoring Success ---\n"
                             "✅ Start Device Monitoring Success!\n"
                             "  -Client ID: 7\n"
                             "  -Session ID: abcd******\n"));
  EXPECT_THAT(out, HasSubstr("  -Client ID: 8\n  -Session ID: ünï-****\n"));
  // The fifth and sixth characters are enough to reveal an unmasked id elsewhere in the output.
  EXPECT_THAT(out, Not(HasSubstr("abcdef")));
}

TEST_F(Monitoring, BrokenItemsAreReportedAndSkippedWhileTheStreamGoesOn) {
  set_filters({device_filter(ondara_manager::Vendor)});
  ASSERT_TRUE(start().has_value());
  ::testing::internal::CaptureStderr();
  bridge_.push(0, client_info(7, "s"));
  bridge_.push(0, undecodable());
  // This item decodes well but has neither client info nor an event list, so it gets a line of its
  // own, different from the decode failure.
  bridge_.push(0, hid::MonitoringResponse());
  // The entry without a device comes first in the list, so registering v proves that the rest of
  // the list is still handled.
  bridge_.push(0, events({event(1, std::nullopt), event(1, hid_device("v"))}));
  // A stream keeps its order, so once v is registered the broken items before it have been dealt
  // with and their lines can be checked.
  ASSERT_TRUE(eventually([&] { return registered("v") != nullptr; }));
  EXPECT_FALSE(task_finished());
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("❌ HID GRPC Failed to Decode Start Device Monitoring Response: "
                             "failed to decode Protobuf message: "));
  EXPECT_THAT(err, HasSubstr("❌ HID GRPC Failed to Get Start Device Monitoring Response\n"));
  EXPECT_THAT(err, HasSubstr("❌ Failed to Get Device\n"));
}

// Type 1 events register a device and type 3 events remove it, unless the event carries the
// client's own id. That id is 7 here, known only from the ClientInfo item.
TEST_F(Monitoring, TheOwnClientIdComesFromTheStream) {
  set_filters({device_filter(ondara_manager::Vendor)});
  ASSERT_TRUE(start().has_value());
  bridge_.push(0, client_info(7, "s"));
  bridge_.push(0, events({event(1, hid_device("v"))}));
  bridge_.push(0, events({event(3, hid_device("v", 0x1234, 0x5678, 1, 6, 0, 7))}));
  // The event before this one should change nothing, which can't be waited for. Registering w
  // afterwards shows that it has been handled, and v can then be checked.
  bridge_.push(0, events({event(1, hid_device("w", 0x1234, 0x5678, 1, 6, 0))}));
  ASSERT_TRUE(eventually([&] { return registered("w") != nullptr; }));
  EXPECT_NE(registered("v"), nullptr);
  // The same event with 0 in place of the own id does remove v, so it was the id that protected
  // it.
  bridge_.push(0, events({event(3, hid_device("v", 0x1234, 0x5678, 1, 6, 0, 0))}));
  ASSERT_TRUE(eventually([&] { return registered("v") == nullptr; }));
}

TEST_F(Monitoring, TheStreamsEndStopsTheTaskAndLeavesTheDevicesRegistered) {
  set_filters({device_filter(ondara_manager::Vendor)});
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start().has_value());
  bridge_.push(0, client_info(7, "s"));
  bridge_.push(0, events({event(1, hid_device("v"))}));
  bridge_.end(0);
  ASSERT_TRUE(eventually([&] { return task_finished(); }));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(registered("v"), last_vendor());
  EXPECT_THAT(log_.entries(), ElementsAre("vendor@v:start_listener"));
  const std::string stopped = "❌ HID GRPC Start Device Monitoring Task Stopped\n";
  ASSERT_THAT(out, HasSubstr(stopped));
  EXPECT_EQ(out.find(stopped), out.rfind(stopped));
  EXPECT_EQ(slot(fields().session_id), "s");
}

TEST_F(Monitoring, ARestartReloadsAbortsRemovesAndStartsAgain) {
  set_filters({device_filter(ondara_manager::Vendor)});
  ASSERT_TRUE(start().has_value());
  bridge_.push(0, client_info(7, "s"));
  bridge_.push(0, events({event(1, hid_device("v"))}));
  ASSERT_TRUE(eventually([&] { return registered("v") != nullptr; }));

  // B is stored before A, so the order of the filters in the second request shows that loading
  // goes by key and not by time of insertion.
  store("B", encoded(device_filter(ondara_manager::Keyboard, std::nullopt, 2, 2, 2, 2)));
  store("A", encoded(device_filter(ondara_manager::Vendor, 1, 1, 1, 1, 1)));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(restart().has_value());
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("✅ HID Update Filters Success; Total: 2\n"));
  // Checked without polling: the devices must be gone by the time the restart returns.
  EXPECT_EQ(registry_size(), 0u);
  EXPECT_THAT(log_.entries(), ElementsAre("vendor@v:start_listener", "vendor@v:destroy"));
  const auto requests = bridge_.monitoring_requests();
  // One request belongs to the first start and one to the restart, which carries the stored
  // filters instead of the one set in memory.
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].filters_size(), 2);
  EXPECT_EQ(requests[1].filters(0).vendor_id(), 1u);
  EXPECT_EQ(requests[1].filters(1).vendor_id(), 2u);
  // The server notices the dropped first stream a little later, so the count may be 2 for a moment
  // before it settles at 1.
  EXPECT_TRUE(eventually([&] { return bridge_.open_streams() == 1; }));
  // The old values stay until the new stream's ClientInfo.
  EXPECT_EQ(slot(fields().session_id), "s");
  // Stream 1 is the one the restart opened; its ClientInfo is what replaces the old id.
  bridge_.push(1, client_info(9, "t"));
  EXPECT_TRUE(
      eventually([&] { return slot(fields().session_id) == std::optional<std::string>("t"); }));
}

// The store is empty, so the reload replaces the filter in memory with none. The restart still
// ends the old stream and clears the task slot, then opens no new one.
TEST_F(Monitoring, ARestartWithNoStoredFilterLeavesMonitoringStopped) {
  set_filters({device_filter(ondara_manager::Vendor)});
  ASSERT_TRUE(start().has_value());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(restart().has_value());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("✅ HID Update Filters Success; Total: 0\n"));
  EXPECT_TRUE(eventually([&] { return bridge_.open_streams() == 0; }));
  EXPECT_EQ(bridge_.monitoring_requests().size(), 1u);
  EXPECT_FALSE(has_task());
}

TEST_F(Monitoring, ARestartThatCannotReadTheStoreGoesOnWithTheOldFiltersAndSaysSo) {
  set_filters({device_filter(ondara_manager::Vendor)});
  ASSERT_TRUE(start().has_value());
  // An ofstream doesn't create missing parent folders, and create_directories is no error when the
  // folder is there already.
  std::filesystem::create_directories(dir_.path());
  std::ofstream(db_root()) << "a file where the data directory should be";
  ::testing::internal::CaptureStdout();
  const auto restarted = restart();
  const auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(restarted.has_value());
  // The store's failure is what the caller gets back, although monitoring itself was started
  // again, as the second request shows.
  EXPECT_EQ(restarted.error().code, rpc::StatusCode::Internal);
  EXPECT_THAT(out, HasSubstr("❌ HID Filters Values Failed: "));
  EXPECT_THAT(out, Not(HasSubstr("✅ HID Update Filters Success")));
  ASSERT_EQ(bridge_.monitoring_requests().size(), 2u);
  // The failed load left the list in memory alone, so the one filter set at the top is sent again.
  EXPECT_EQ(bridge_.monitoring_requests()[1].filters_size(), 1);
}

TEST_F(Monitoring, ARestartThatTheBridgeRefusesAnswersAStatus) {
  // The restart reloads from the store, so a filter must be there; with none it would succeed
  // without asking the bridge.
  store("A", encoded(device_filter(ondara_manager::Vendor)));
  bridge_.refuse_monitoring(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  ::testing::internal::CaptureStderr();
  const auto restarted = restart();
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      StartsWith("❌ HID GRPC Failed to Start Device Monitoring: Status { code: Unavailable"));
  ASSERT_FALSE(restarted.has_value());
  EXPECT_EQ(restarted.error().code, rpc::StatusCode::Unavailable);
  // The bridge's own text reaches the caller inside the status message, besides the line on
  // stderr.
  EXPECT_THAT(restarted.error().message, HasSubstr("down"));
  EXPECT_FALSE(has_task());
}

TEST_F(Monitoring, TheLoadLeavesOutWhatDoesNotDecodeOrIsTooLargeAndKeepsKeyOrder) {
  // One report above the limit makes the whole filter fail to load, even though its bytes are well
  // formed.
  auto oversized = device_filter(ondara_manager::Keyboard);
  *oversized.add_reports() = report(1, 16384, ondara_manager::Output);
  store("1", encoded(device_filter(ondara_manager::Keyboard, std::nullopt, 1)));
  // These two bytes are no complete message. The store accepts any value, so the fault shows up
  // when the filters are loaded.
  store("2", std::string("\x0A\x05", 2));
  store("3", encoded(oversized));
  // The vendor ids 1 and 4 repeat the keys, so the checks at the end show which entries were kept
  // and in which order.
  store("4", encoded(device_filter(ondara_manager::Mouse, std::nullopt, 4)));
  ::testing::internal::CaptureStdout();
  runtime_.block_on(
      [](io_hid::DeviceContext devices, std::filesystem::path root) -> runtime::Task<void> {
        auto state = co_await devices.hid_state->write();
        co_await io_hid::update_device_filters(*state, std::move(root));
      }(context_, db_root()));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("❌ HID Filters Decode Failed: failed to decode Protobuf message: "));
  EXPECT_THAT(out, HasSubstr("❌ HID Filters Decode Failed: failed to decode Protobuf message: "
                             "OndaraReport.report_count: OndaraDeviceFilter.reports: report_count "
                             "16384 is above the largest allowed, 16383\n"));
  // The total counts the filters that were loaded: 4 stored, 2 left out.
  EXPECT_THAT(out, HasSubstr("✅ HID Update Filters Success; Total: 2\n"));
  const auto filters = fields().device_filters;
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].vendor_id(), 1u);
  EXPECT_EQ(filters[1].vendor_id(), 4u);
}

TEST_F(Monitoring, AStoreThatCannotBeOpenedAtStartUpIsFatal) {
  std::filesystem::create_directories(dir_.path());
  std::ofstream(db_root()) << "not a folder";
  ::testing::internal::CaptureStderr();
  // The overload without a status has no way to report a store that won't open, so it panics,
  // where a restart with the same broken store answers Internal and goes on.
  EXPECT_THROW(runtime_.block_on([](io_hid::DeviceContext devices,
                                    std::filesystem::path root) -> runtime::Task<void> {
    auto state = co_await devices.hid_state->write();
    co_await io_hid::update_device_filters(*state, std::move(root));
  }(context_, db_root())),
               runtime::Panic);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              StartsWith("Failed to open database: Status {"));
}

TEST_F(Monitoring, ConnectingTakesTheCommonHidClientOnceAndLoadsTheFilters) {
  const auto channel_client = slot(fields().client);
  ASSERT_TRUE(channel_client.has_value());
  struct Case {
    const char* name;
    bool has_client;
    std::optional<shared::ServiceClient> entry;
    std::string lines;
    bool filled;
  };
  const std::string loaded = "✅ HID Update Filters Success; Total: 0\n";
  const std::vector<Case> cases = {
      {"already", true, shared::ServiceClient(shared::RhythmServiceClient{}),
       "✅ HID GRPC Already Has Client\n", true},
      {"connected", false, shared::ServiceClient(*channel_client), "✅ HID GRPC Connected\n", true},
      {"other kind", false, shared::ServiceClient(shared::RhythmServiceClient{}),
       "❌ HID GRPC Failed to Connect\n⚠️ HID GRPC Client not available in ACTIVE_CLIENTS "
       "yet\n",
       false},
      {"missing", false, std::nullopt,
       "⚠️ HID GRPC Client not available in ACTIVE_CLIENTS yet\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clients = runtime::make_shared_cell(shared::ActiveClients{});
    if (c.entry) {
      runtime_.block_on([](auto lock, shared::ServiceClient entry) -> runtime::Task<void> {
        auto map = co_await lock->write();
        map->insert_or_assign(ondara_manager::CommonHid, std::move(entry));
      }(clients, *c.entry));
    }
    auto state = runtime::make_shared_cell(shared::HidState{});
    if (c.has_client) connect_state(runtime_, state, server_.endpoint(), std::nullopt);
    ::testing::internal::CaptureStdout();
    runtime_.block_on(
        [](auto lock, auto active, std::filesystem::path root) -> runtime::Task<void> {
          auto held = co_await lock->write();
          co_await io_hid::connect_hid_client(*held, active, std::move(root));
        }(state, clients, db_root()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.lines + loaded);
    context_.hid_state = state;
    EXPECT_EQ(slot(fields().client).has_value(), c.filled);
  }
}

TEST_F(Monitoring, TheVersionIsPrintedAsItCame) {
  hid::VersionResponse version;
  version.set_base_version("2.0.1");
  // The full version ends in a dash and no git hash is set, so the output must show an empty hash
  // and keep the dash.
  version.set_full_version("2.0.1-");
  bridge_.version_reply(version);
  ::testing::internal::CaptureStdout();
  runtime_.block_on([](auto lock) -> runtime::Task<void> {
    auto state = co_await lock->read();
    co_await io_hid::get_hid_version(*state);
  }(context_.hid_state));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "--- HID GRPC Version ---\n🔍 Getting HID GRPC Version...\n✅ Get Version Success!\n"
            "   -Base Version: 2.0.1\n   -Git Hash: \n   -Full Version: 2.0.1-\n");
}

TEST_F(Monitoring, AVersionQueryWithoutClientOrAnswerIsFatal) {
  auto version_of = [this](runtime::Shared<shared::HidState> lock) {
    try {
      runtime_.block_on([](auto state_lock) -> runtime::Task<void> {
        auto state = co_await state_lock->read();
        co_await io_hid::get_hid_version(*state);
      }(lock));
    } catch (const runtime::Panic& panic) {
      return panic.message();
    }
    return std::string("no panic");
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(version_of(runtime::make_shared_cell(shared::HidState{})),
            "❌ HID GRPC Failed to Get Client");
  auto gone = std::make_unique<HidStandIn>();
  auto server = std::make_unique<StandInServer>(*gone);
  auto state = runtime::make_shared_cell(shared::HidState{});
  connect_state(runtime_, state, server->endpoint(), std::nullopt);
  server.reset();
  EXPECT_THAT(version_of(state),
              StartsWith("❌ HID GRPC Get Version Response is None: Status { code: "));
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace hid_test
