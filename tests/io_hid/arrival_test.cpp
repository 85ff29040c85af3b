#include <boost/asio/this_coro.hpp>

#include "arrival_fixture.hpp"
#include "io_hid/hid_client.hpp"
#include "runtime/task.hpp"

namespace hid_test {
namespace {

using runtime::testing::eventually;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class Arrival : public ArrivalFixture {
 protected:
  // The own client id matters for event type 3, where it is compared with the id that holds the
  // device.
  void handle(const hid::DeviceEvent& entry, std::uint64_t own_client_id) {
    runtime_.block_on(io_hid::handle_device_event(context_, entry, own_client_id));
  }
};

TEST_F(Arrival, EventTypesAttachDetachOrLeaveTheDevice) {
  struct Case {
    std::int32_t type;
    std::uint64_t locked_by;
    std::uint64_t own_client_id;
    std::vector<std::string> log;
    const char* held;  // what "p" holds afterwards: "old", "new" or nothing
  };
  const std::vector<std::string> replaced = {"old:destroy", "vendor@p:start_listener"};
  const std::vector<std::string> destroyed = {"old:destroy"};
  const std::vector<Case> cases = {
      {1, 0, 0, replaced, "new"},    {4, 0, 0, replaced, "new"},    {0, 0, 0, destroyed, nullptr},
      {2, 0, 0, destroyed, nullptr}, {3, 9, 7, destroyed, nullptr}, {3, 0, 7, destroyed, nullptr},
      {3, 7, 7, {}, "old"},          {3, 0, 0, {}, "old"},          {5, 0, 0, {}, "old"},
      {-1, 0, 0, {}, "old"},
  };
  set_filters({device_filter(ondara_manager::Vendor)});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " locked by " << c.locked_by
                                      << " own " << c.own_client_id);
    auto old = std::make_shared<FakeKind>("old", log_);
    put("p", old);
    const auto before = log_.entries().size();
    handle(event(c.type, hid_device("p", 0x1234, 0x5678, 1, 6, 0, c.locked_by)), c.own_client_id);
    const auto entries = log_.entries();
    EXPECT_THAT(std::vector<std::string>(entries.begin() + before, entries.end()),
                ElementsAreArray(c.log));
    const auto held = registered("p");
    if (c.held == nullptr) {
      EXPECT_EQ(held, nullptr);
    } else if (std::string(c.held) == "old") {
      EXPECT_EQ(held, old);
    } else {
      EXPECT_EQ(held, last_vendor());
    }
    runtime_.block_on(io_hid::remove_all_devices(context_.registry));
  }
}

TEST_F(Arrival, AnEventWithoutADeviceIsReportedAndChangesNothing) {
  set_filters({device_filter(ondara_manager::Vendor)});
  put("p", std::make_shared<FakeKind>("old", log_));
  // Type 5 is ignored when it carries a device, yet it is reported here too: the missing device is
  // noticed whatever the type says.
  for (const std::int32_t type : {1, 0, 3, 5}) {
    ::testing::internal::CaptureStderr();
    handle(event(type, std::nullopt), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "❌ Failed to Get Device\n");
  }
  EXPECT_THAT(log_.entries(), IsEmpty());
  EXPECT_NE(registered("p"), nullptr);
}

// The detection line is the device's own (QxDevice::detect); arrival adds
// only the filter line.
TEST_F(Arrival, UsbArrivalFollowsTheLoopCheckAndTheDevicesAnswers) {
  struct Case {
    const char* name;
    bool session;
    std::optional<std::uint32_t> id;
    std::vector<std::string> log;
    bool registered;
  };
  const std::vector<Case> cases = {
      {"answers", false, 7, {"usb@k:detect", "usb@k:start_light_task_Music"}, true},
      {"silent", false, std::nullopt, {"usb@k:detect", "usb@k:stop"}, false},
      {"session open", true, 7, {}, true},
  };
  set_filters({device_filter(ondara_manager::Keyboard)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_loop_check(c.session);
    usb_id_ = c.id;
    const auto before = log_.entries().size();
    ::testing::internal::CaptureStdout();
    attach(hid_device("k"));
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto entries = log_.entries();
    EXPECT_THAT(std::vector<std::string>(entries.begin() + before, entries.end()),
                ElementsAreArray(c.log));
    EXPECT_EQ(registered("k") != nullptr, c.registered);
    EXPECT_EQ(out.substr(out.find('\n') + 1), "");
    runtime_.block_on(io_hid::remove_all_devices(context_.registry));
  }
}

TEST_F(Arrival, AUsbDeviceThatASessionExcludesWhileItArrivesIsStoppedAfterRegistering) {
  set_filters({device_filter(ondara_manager::Mouse)});
  hold_usb_id_ = true;
  const auto mouse = hid_device("m");
  auto arrival = runtime::spawn(runtime_.executor(), io_hid::attach_device(context_, mouse));
  ASSERT_TRUE(eventually([&] { return last_usb() && last_usb()->id_gate.waiting.load(); }));
  set_loop_check(true);
  last_usb()->id_gate.closed = false;
  ASSERT_TRUE(runtime_.block_on(arrival.join()).has_value());
  EXPECT_THAT(log_.entries(), ElementsAre("usb@m:detect", "usb@m:stop"));
  EXPECT_EQ(registered("m"), last_usb());
}

TEST_F(Arrival, DongleAndBleStartUnlessASessionRunsAndAreStoppedWhenOneBeganMeanwhile) {
  for (const int type : {int{ondara_manager::Dongle}, int{ondara_manager::Ble}}) {
    const std::string name = type == ondara_manager::Dongle ? "dongle@d" : "ble@d";
    SCOPED_TRACE(name);
    set_filters({device_filter(type)});

    set_loop_check(false);
    attach(hid_device("d"));
    EXPECT_EQ(registered("d"), last_kind());
    set_loop_check(true);
    attach(hid_device("d"));
    EXPECT_EQ(registered("d"), last_kind());

    set_loop_check(false);
    hold_start_ = true;
    const auto device = hid_device("d");
    auto arrival = runtime::spawn(runtime_.executor(), io_hid::attach_device(context_, device));
    ASSERT_TRUE(eventually([&] { return last_kind()->start_gate.waiting.load(); }));
    set_loop_check(true);
    last_kind()->start_gate.closed = false;
    ASSERT_TRUE(runtime_.block_on(arrival.join()).has_value());
    hold_start_ = false;
    EXPECT_EQ(registered("d"), last_kind());

    // The second arrival's object replaced the first, the third the second.
    EXPECT_THAT(log_.entries(), ElementsAre(name + ":start", name + ":destroy", name + ":destroy",
                                            name + ":start", name + ":stop"));
    runtime_.block_on(io_hid::remove_all_devices(context_.registry));
    log_.clear();
  }
}

TEST_F(Arrival, AnObjectAnnouncedAgainIsDestroyedBeforeItsSuccessorDoesAnything) {
  struct Case {
    int type;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {ondara_manager::Keyboard, {"old:destroy", "usb@p:detect", "usb@p:start_light_task_Music"}},
      {ondara_manager::Dongle, {"old:destroy", "dongle@p:start"}},
      {ondara_manager::Ble, {"old:destroy", "ble@p:start"}},
      {ondara_manager::Vendor, {"old:destroy", "vendor@p:start_listener"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    set_filters({device_filter(c.type)});
    put("p", std::make_shared<FakeKind>("old", log_));
    // An ignored event 3 (held by this manager), then the event 4 again.
    handle(event(3, hid_device("p", 0x1234, 0x5678, 1, 6, 0, 7)), 7);
    handle(event(4, hid_device("p")), 7);
    EXPECT_THAT(log_.entries(), ElementsAreArray(c.log));
    EXPECT_EQ(registry_size(), 1u);
    runtime_.block_on(io_hid::remove_all_devices(context_.registry));
    log_.clear();
  }
}

TEST_F(Arrival, AVendorChannelListensWhateverTheLoopCheckSays) {
  set_filters({device_filter(ondara_manager::Vendor, std::nullopt, 0x1A2B, 0xC3)});
  set_loop_check(true);
  ::testing::internal::CaptureStdout();
  attach(hid_device("v", 0x1A2B, 0xC3, 1, 6, std::nullopt));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("\n🚀 (1A2B|00C3) Vendor Device is created and started to listen\n"));
  EXPECT_THAT(log_.entries(), ElementsAre("vendor@v:start_listener"));
  EXPECT_EQ(registered("v"), last_vendor());
}

TEST_F(Arrival, AnArrivalCutShortEndsItsUnregisteredDevice) {
  set_filters({device_filter(ondara_manager::Keyboard), device_filter(ondara_manager::Vendor, 1)});
  hold_usb_id_ = true;
  const auto keyboard = hid_device("k");
  auto usb = runtime::spawn(runtime_.executor(), io_hid::attach_device(context_, keyboard));
  ASSERT_TRUE(eventually([&] { return last_usb() && last_usb()->id_gate.waiting.load(); }));
  usb.abort();
  const auto usb_end = runtime_.block_on(usb.join());
  ASSERT_FALSE(usb_end.has_value());
  EXPECT_TRUE(usb_end.error().is_cancelled());

  hold_vendor_listener_ = true;
  const auto channel = hid_device("v", 0x1234, 0x5678, 1, 6, 1);
  auto vendor = runtime::spawn(runtime_.executor(), io_hid::attach_device(context_, channel));
  ASSERT_TRUE(
      eventually([&] { return last_vendor() && last_vendor()->listener_gate.waiting.load(); }));
  vendor.abort();
  EXPECT_FALSE(runtime_.block_on(vendor.join()).has_value());

  // The vendor kind's stop leaves its listener running; only destroy ends it.
  EXPECT_THAT(log_.entries(), ElementsAre("usb@k:detect", "usb@k:stop", "vendor@v:start_listener",
                                          "vendor@v:destroy"));
  EXPECT_EQ(registry_size(), 0u);
}

TEST_F(Arrival, TheFirstMatchingFilterDecidesAndIsPrinted) {
  auto keyboard = device_filter(ondara_manager::Keyboard);
  keyboard.clear_reports();
  *keyboard.add_reports() = report(0, 64, ondara_manager::Feature);
  set_filters({device_filter(ondara_manager::Vendor, std::nullopt), keyboard,
               device_filter(ondara_manager::Vendor)});
  set_loop_check(true);
  ::testing::internal::CaptureStdout();
  attach(hid_device("k", 4660, 22136, 1, 6, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "🚀 HID Filters: OndaraDeviceFilter { device_type: Keyboard, vendor_id: 4660, "
            "product_id: 22136, usage: 6, usage_page: 1, interface_number: Some(0), reports: "
            "[OndaraReport { report_id: 0, report_count: 64, report_type: Feature }] }\n");
  EXPECT_EQ(registered("k"), last_usb());
  EXPECT_EQ(last_vendor(), nullptr);
}

// None is not a wildcard, on either side: a filter for 0 rejects a device with none and one with
// 1, and a filter with none rejects a device with 0. The last attach runs with an empty filter
// list.
TEST_F(Arrival, AnInterfaceNumberMatchesOnlyTheSameOptionalValue) {
  set_filters({device_filter(ondara_manager::Vendor, 0)});
  ::testing::internal::CaptureStdout();
  attach(hid_device("none", 0x1234, 0x5678, 1, 6, std::nullopt));
  attach(hid_device("one", 0x1234, 0x5678, 1, 6, 1));
  set_filters({device_filter(ondara_manager::Vendor, std::nullopt)});
  attach(hid_device("zero", 0x1234, 0x5678, 1, 6, 0));
  set_filters({});
  attach(hid_device("any"));
  // The filter line is printed only on a match, so four unmatched devices leave no output.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(registry_size(), 0u);
}

TEST_F(Arrival, AKindWithoutObjectStopsAfterTheFilterLine) {
  for (const int type : {int{ondara_manager::Other}, 9, -2, int{ondara_manager::Dongle}}) {
    SCOPED_TRACE(type);
    // An empty factory makes a matched dongle end just like the kinds that have no object.
    context_.factory.dongle = nullptr;
    set_filters({device_filter(type)});
    ::testing::internal::CaptureStdout();
    attach(hid_device("x"));
    const auto out = ::testing::internal::GetCapturedStdout();
    // One newline means that nothing followed the filter line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_THAT(out, HasSubstr("🚀 HID Filters: OndaraDeviceFilter"));
  }
  EXPECT_EQ(registry_size(), 0u);
  EXPECT_THAT(log_.entries(), IsEmpty());
}

TEST_F(Arrival, TheDeviceInfoCopiesTheInterfaceAndTheFiltersReports) {
  auto filter = device_filter(ondara_manager::Vendor);
  *filter.add_reports() = report(0x1A5, 8, ondara_manager::Output);
  set_filters({filter});
  auto device = hid_device("path/1", 0x1234, 0x5678, 1, 6, 0, 42);
  device.set_product_string("Board");
  attach(device);
  const auto made = made_info();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->path, "path/1");
  EXPECT_EQ(made->product_string, "Board");
  EXPECT_EQ(made->manufacturer_string, std::nullopt);
  EXPECT_EQ(made->interface_number, 0);
  EXPECT_EQ(made->locked_by_client_id, 42u);
  EXPECT_EQ(made->vendor_id, 0x1234u);
  EXPECT_EQ(made->product_id, 0x5678u);
  EXPECT_EQ(made->usage_page, 1u);
  EXPECT_EQ(made->usage, 6u);
  ASSERT_EQ(made->reports.size(), 2u);
  EXPECT_EQ(made->reports[1].report_id(), 0x1A5u);
  EXPECT_FALSE(made->flag);
}

// Destroys itself while checking that the registry is free.
class RegistryProbe final : public FakeKind {
 public:
  RegistryProbe(std::string name, CallLog& log,
                runtime::Shared<device_ops::DeviceRegistry> registry)
      : FakeKind(std::move(name), log), registry_(std::move(registry)) {}
  runtime::Task<void> destroy() const override {
    record(registry_->try_write() ? "destroy_unlocked" : "destroy_locked");
    co_return;
  }

 private:
  runtime::Shared<device_ops::DeviceRegistry> registry_;
};

// Each probe can take the write lock inside its own destroy(), so the devices are destroyed after
// the lock has been let go. The order between them is left open.
TEST_F(Arrival, RemoveAllDevicesDestroysEachOnceWithTheRegistryFree) {
  put("a", std::make_shared<RegistryProbe>("a", log_, context_.registry));
  put("b", std::make_shared<RegistryProbe>("b", log_, context_.registry));
  runtime_.block_on(io_hid::remove_all_devices(context_.registry));
  EXPECT_THAT(log_.entries(),
              ::testing::UnorderedElementsAre("a:destroy_unlocked", "b:destroy_unlocked"));
  EXPECT_EQ(registry_size(), 0u);
}

// The opposite of removing all devices: here the probe finds the lock taken, so destruction and
// removal of one path form a single step for other users of the registry.
TEST_F(Arrival, DetachDestroysUnderTheRegistryLockAndIgnoresUnknownPaths) {
  put("a", std::make_shared<RegistryProbe>("a", log_, context_.registry));
  // An unknown path destroys nothing and leaves "a" in place for the next call.
  runtime_.block_on(io_hid::detach_device(context_, hid_device("elsewhere")));
  runtime_.block_on(io_hid::detach_device(context_, hid_device("a")));
  EXPECT_THAT(log_.entries(), ElementsAre("a:destroy_locked"));
  EXPECT_EQ(registry_size(), 0u);
}

}  // namespace
}  // namespace hid_test
