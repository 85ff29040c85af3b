#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "db/operations.hpp"
#include "gen_proto/decode.hpp"
#include "hid_stand_in.hpp"
#include "monitoring_items.hpp"
#include "rpc/client/channel.hpp"
#include "server/filter_key.hpp"
#include "service_fixture.hpp"
#include "shared/global_instances.hpp"

namespace server_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// An empty interface number leaves the field unset, which is not the same as 0: the two give
// different keys.
pb::OndaraDeviceFilter filter(int device_type, std::uint32_t vendor_id, std::uint32_t product_id,
                              std::uint32_t usage_page, std::uint32_t usage,
                              std::optional<std::int32_t> interface_number) {
  pb::OndaraDeviceFilter made;
  made.set_device_type(static_cast<pb::DeviceType>(device_type));
  made.set_vendor_id(vendor_id);
  made.set_product_id(product_id);
  made.set_usage_page(usage_page);
  made.set_usage(usage);
  if (interface_number) made.set_interface_number(*interface_number);
  return made;
}

TEST(FilterKey, HexPartsThenTheInterfaceNumberAsAnOptional) {
  struct Case {
    pb::OndaraDeviceFilter filter;
    std::string key;
  };
  // The key is vendor, product, usage page and usage in uppercase hex, then the interface number.
  // Parts are padded to four digits but never cut: 0xab gives 00AB and 0x12345 gives 12345. The
  // device type is not in the key; the first two cases differ in it, yet their hex parts are
  // equal.
  const std::vector<Case> cases = {
      {filter(0, 0x1A2B, 0x0C3D, 0xFF00, 0x01, 2), "1A2B0C3DFF000001Some(2)"},
      {filter(3, 0x1A2B, 0x0C3D, 0xFF00, 0x01, std::nullopt), "1A2B0C3DFF000001None"},
      {filter(0, 0x1A2B, 0x0C3D, 0xFF00, 0x01, 0), "1A2B0C3DFF000001Some(0)"},
      {filter(0, 0xab, 1, 2, 3, -1), "00AB000100020003Some(-1)"},
      {filter(0, 0x12345, 0xFFFFFFFF, 0, 0, std::nullopt), "12345FFFFFFFF00000000None"},
      {filter(0, 0, 0, 0, 0, std::nullopt), "0000000000000000None"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::filter_key(c.filter), c.key);
}

// The management service over fresh state, with HID_STATE's client on a
// grpc++ stand-in of the bridge.
class DeviceFilters : public ServiceFixture {
 protected:
  // The base class goes first because it provides the runtime used here. The endpoint is passed as
  // an argument, so the coroutine frame owns its own string.
  void SetUp() override {
    ServiceFixture::SetUp();
    runtime_.block_on([](std::string endpoint) -> runtime::Task<void> {
      auto channel = co_await rpc::Channel::connect(endpoint);
      if (!channel) throw std::runtime_error("no channel to the stand-in");
      auto state = co_await shared::hid_state()->write();
      // The state is global, so filters loaded by an earlier test could still be in it.
      state->device_filters.clear();
      auto client = co_await state->client->write();
      *client = shared::HidServiceClient{*channel};
    }(bridge_server_.endpoint()));
    session_ = open_session();
    // Cleared last, so that the entries compared later come from the test's own calls.
    log_.clear();
  }

  // HID_STATE outlives this test's runtime: leave nothing in it that belongs
  // to the runtime.
  void TearDown() override {
    bridge_.end_all();
    runtime_.block_on([]() -> runtime::Task<void> {
      auto state = co_await shared::hid_state()->write();
      // The handle is moved out in an inner scope, which frees the slot's lock before the join and
      // leaves the slot empty.
      std::optional<runtime::JoinHandle<void>> task;
      {
        auto slot = co_await state->monitoring_task->write();
        task = std::exchange(*slot, std::nullopt);
      }
      if (task) {
        task->abort();
        // abort() only asks the task to stop; after the join it is over and the runtime can go.
        co_await task->join();
      }
      auto client = co_await state->client->write();
      client->reset();
    }());
    // The session ends while the fixture it was opened through still stands.
    session_.reset();
    ServiceFixture::TearDown();
  }

  // Without a session id the one opened in SetUp is used; a given id is sent as it is, so a test
  // can name one that does not exist. The call blocks the test thread until the reply or the
  // deadline.
  grpc::Status add(const std::vector<pb::OndaraDeviceFilter>& filters,
                   pb::AddDeviceFilterResponse& reply,
                   std::optional<std::string> session_id = std::nullopt) {
    pb::AddDeviceFilterRequest request;
    request.set_session_id(session_id.value_or(session_->info.session_id()));
    for (const auto& entry : filters) *request.add_filters() = entry;
    grpc::ClientContext context;
    set_deadline(context);
    return stub_->AddDeviceFilter(&context, request, &reply);
  }

  // Reads the database directly, past the service. Keys and values come in the same order, so
  // entry i of one list belongs to entry i of the other. A read error fails the test and yields an
  // empty list.
  std::vector<std::string> stored(bool keys) {
    auto listed = runtime_.block_on(keys ? db::get_all_keys(context_.db_root, "hid_filters_v2")
                                         : db::get_all_values(context_.db_root, "hid_filters_v2"));
    EXPECT_TRUE(listed.has_value());
    return listed.value_or(std::vector<std::string>{});
  }

  std::size_t registry_size() {
    return runtime_.block_on([this]() -> runtime::Task<std::size_t> {
      co_return (co_await context_.device_registry->read())->size();
    }());
  }

  // Must stay above the server, whose initializer takes it; members are destroyed in reverse, so
  // the server goes first.
  hid_test::HidStandIn bridge_;
  hid_test::StandInServer bridge_server_{bridge_};
  std::unique_ptr<OpenSession> session_;
};

TEST_F(DeviceFilters, FiltersAreStoredByKeyAndMonitoringRestartsWithTheStoredList) {
  auto later = filter(ondara_manager::Mouse, 0x1234, 1, 0xFF00, 1, 0);
  auto* report = later.add_reports();
  report->set_report_id(6);
  report->set_report_count(64);
  // The first and last filters differ in device type and reports but share the key ending in
  // Some(0). The later one replaces the earlier, so three filters sent leave two stored.
  const std::vector<pb::OndaraDeviceFilter> filters = {
      filter(ondara_manager::Keyboard, 0x1234, 1, 0xFF00, 1, 0),
      filter(ondara_manager::Vendor, 0x1234, 1, 0xFF00, 1, std::nullopt), later};
  ::testing::internal::CaptureStdout();
  pb::AddDeviceFilterResponse reply;
  const auto status = add(filters, reply);
  const auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(reply.success());
  EXPECT_EQ(reply.message(), "OK");

  EXPECT_THAT(stored(true), ElementsAre("12340001FF000001None", "12340001FF000001Some(0)"));
  const auto values = stored(false);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1], later.SerializeAsString());
  EXPECT_THAT(out,
              HasSubstr("✅ HID Filters Inserted Successfully, Wait to Update Device Filters...\n"
                        "✅ HID Update Filters Success; Total: 2\n"));

  // Both devices that were registered are destroyed, in whichever order.
  EXPECT_THAT(log_.entries(), UnorderedElementsAre("a:destroy", "b:destroy"));
  EXPECT_EQ(registry_size(), 0u);
  const auto requests = bridge_.monitoring_requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].filters_size(), 2);
  // Filters are sent in key order, and "None" sorts before "Some(0)".
  EXPECT_FALSE(requests[0].filters(0).has_interface_number());
  EXPECT_EQ(requests[0].filters(1).interface_number(), 0);
  EXPECT_EQ(bridge_.open_streams(), 1);

  // A second call aborts the first stream before it opens its own; filters it
  // does not name stay stored.
  ASSERT_TRUE(add({filter(ondara_manager::Ble, 0xAB, 2, 3, 4, 5)}, reply).ok());
  EXPECT_EQ(stored(true).size(), 3u);
  ASSERT_EQ(bridge_.monitoring_requests().size(), 2u);
  // The two filters stored before plus the new one: the stream gets the stored list, not just this
  // call's filters.
  EXPECT_EQ(bridge_.monitoring_requests()[1].filters_size(), 3);
  // Polled because the bridge may notice the end of the aborted stream a little later than the
  // call returns.
  EXPECT_TRUE(runtime::testing::eventually([&] { return bridge_.open_streams() == 1; }));
}

TEST_F(DeviceFilters, TheNewStreamsDevicesArriveAgainstTheReloadedFilters) {
  pb::AddDeviceFilterResponse reply;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(add({filter(ondara_manager::Other, 0x1234, 0x5678, 1, 6, 0)}, reply).ok());
  // Matches the filter just added in all five fields that make up the key.
  auto device = hid::HidDevice();
  device.set_path("p");
  device.set_vendor_id(0x1234);
  device.set_product_id(0x5678);
  device.set_usage_page(1);
  device.set_usage(6);
  device.set_interface_number(0);
  bridge_.push(0, hid_test::client_info(3, "session"));
  bridge_.push(0, hid_test::events({hid_test::event(1, device)}));
  // Ending the stream from the bridge's side is what makes the monitoring task stop by itself.
  bridge_.end(0);
  EXPECT_TRUE(runtime::testing::eventually([&] { return bridge_.open_streams() == 0; }));
  const std::string stopped = "❌ HID GRPC Start Device Monitoring Task Stopped\n";
  // A closed stream is not enough: the task prints its last line afterwards, so the capture may
  // end only once the task has finished.
  EXPECT_TRUE(runtime::testing::eventually([&] {
    return runtime_.block_on([]() -> runtime::Task<bool> {
      auto state = co_await shared::hid_state()->read();
      auto task = co_await state->monitoring_task->read();
      co_return task->has_value() && (*task)->is_finished();
    }());
  }));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("🚀 HID Filters: OndaraDeviceFilter { device_type: Other, "));
  EXPECT_THAT(out, HasSubstr(stopped));
}

// 16383 is the largest count accepted. The filter that fits comes first in the request, so storing
// entries while still checking them would leave it behind; the list must be checked as a whole
// before the first write.
TEST_F(DeviceFilters, AnOversizedReportCountIsRefusedBeforeAnythingIsStored) {
  auto large = filter(ondara_manager::Keyboard, 1, 2, 3, 4, std::nullopt);
  large.add_reports()->set_report_count(16384);
  auto fits = filter(ondara_manager::Keyboard, 1, 2, 3, 5, std::nullopt);
  fits.add_reports()->set_report_count(16383);
  pb::AddDeviceFilterResponse reply;
  const auto status = add({fits, large}, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(status.error_message(), HasSubstr("16384"));
  EXPECT_THAT(stored(true), IsEmpty());
  EXPECT_TRUE(bridge_.monitoring_requests().empty());
  EXPECT_THAT(log_.entries(), IsEmpty());
  // The same filter passes on its own, so the refusal was due to the other one.
  ASSERT_TRUE(add({fits}, reply).ok());
}

TEST_F(DeviceFilters, AnUnknownSessionChangesNothing) {
  pb::AddDeviceFilterResponse reply;
  // The filter itself is valid, so the session id alone causes the refusal.
  const auto status = add({filter(0, 1, 2, 3, 4, 0)}, reply, "no such session");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "The provided client session ID is invalid or has expired.");
  EXPECT_THAT(stored(true), IsEmpty());
  EXPECT_THAT(log_.entries(), IsEmpty());
}

TEST_F(DeviceFilters, AnEmptyRequestStillRestartsAndAFailedStartIsAStatus) {
  pb::AddDeviceFilterResponse reply;
  ASSERT_TRUE(add({}, reply).ok());
  EXPECT_EQ(reply.message(), "OK");
  EXPECT_THAT(log_.entries(), UnorderedElementsAre("a:destroy", "b:destroy"));
  // The devices are destroyed even so, but with no filter stored the bridge is not asked for a
  // stream.
  EXPECT_TRUE(bridge_.monitoring_requests().empty());

  // Applies to one request: the last call of this test opens its stream without the refusal being
  // lifted.
  bridge_.refuse_monitoring(grpc::Status(grpc::StatusCode::UNAVAILABLE, "bridge down"));
  ::testing::internal::CaptureStderr();
  const auto status = add({filter(0, 1, 2, 3, 4, 0)}, reply);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("❌ HID GRPC Failed to Start Device Monitoring: "));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_THAT(status.error_message(), HasSubstr("bridge down"));
  // Storing comes before the start of monitoring, so the filter stays although the call failed.
  EXPECT_EQ(stored(true).size(), 1u);
  // The next call tries again.
  ASSERT_TRUE(add({}, reply).ok());
  // The request was empty; the stream comes from the filter that the failed call had stored.
  EXPECT_EQ(bridge_.open_streams(), 1);
}

}  // namespace
}  // namespace server_test
