/*
 * Follows a vendor command from an input report on the bridge's stream, through the listener, to
 * the item published on the shared channel and at last to the USB device with the same IDs. Tests
 * that read the channel subscribe before they push a report, and they wait for the stream to open
 * first. Items carry a key built from the vendor and product IDs, which is how a device tells its
 * own commands from others.
 */
#include "io_qx_device/qx_vendor.hpp"

#include <gmock/gmock.h>

#include "device_fixture.hpp"
#include "io_qx_device/factory.hpp"

namespace qx_test {
namespace {

using io_qx_device::QxVendor;
using shared::VendorCommand;
using Receiver = runtime::Broadcast<shared::VendorData>::Receiver;

// The device listens on this path and the tests push their reports to it, so both sides have to
// use the same value.
constexpr char kVendorPath[] = "vendor-channel";

class VendorChannel : public DeviceFixture {
 protected:
  std::shared_ptr<QxVendor> vendor(std::uint32_t vendor_id = 0x1A2B,
                                   std::uint32_t product_id = 0xC5) {
    device_ops::DeviceInfo info;
    info.path = kVendorPath;
    info.vendor_id = vendor_id;
    info.product_id = product_id;
    return std::make_shared<QxVendor>(std::move(info), env_);
  }
  Receiver subscribe() {
    // The coroutine uses `this` through the lambda object, which must therefore outlive it. The
    // temporary lasts until the end of the full expression, and run() has finished the task by
    // then.
    return run([this]() -> runtime::Task<Receiver> {
      co_return (co_await env_.vendor_data_channel->read())->sender.subscribe();
    }());
  }
  // The next item published; none when none comes.
  std::optional<shared::VendorData> next_item(Receiver& receiver) {
    // The receiver is passed as an argument and not captured, because the lambda object is gone
    // after this statement while the spawned task still runs. The reference stays valid, as the
    // task is joined before the function returns.
    auto next = runtime::spawn(runtime_.executor(),
                               [](Receiver& from) -> runtime::Task<shared::VendorData> {
                                 auto item = co_await from.recv();
                                 // Throwing turns a failed receive into a failed join, so it ends
                                 // up as nullopt just like an aborted wait.
                                 if (!item) throw std::runtime_error("no item");
                                 co_return std::move(*item);
                               }(receiver));
    // Without the abort, the join below would wait forever for an item that never comes.
    if (!eventually([&] { return next.is_finished(); })) next.abort();
    auto item = run(next.join());
    if (!item) return std::nullopt;
    return std::move(*item);
  }
  void start(const QxVendor& device) {
    run(device.start_listener());
    // Waits until the bridge sees the stream open. A failed ASSERT leaves only this helper, and
    // the calling test continues.
    ASSERT_TRUE(eventually([&] { return bridge_.open_listeners() == 1; }));
  }
};

TEST_F(VendorChannel, PublishesAndPrintsTheCommandOfEachReport) {
  struct ReportCase {
    Bytes report;
    VendorCommand command;
  };
  // The second byte picks the command, and for 0x0F the third byte decides between Start (1) and
  // Stop (0). The last report ends before that third byte and has to give Other.
  const std::vector<ReportCase> cases{
      {{0x05, 0x0F, 0x01, 0x00}, VendorCommand::Start},
      {{0x05, 0x0F, 0x00, 0x00}, VendorCommand::Stop},
      {{0x05, 0x06, 0x77, 0x88}, VendorCommand::ChengeLight},
      {{0x05, 0x09, 0x00, 0x00}, VendorCommand::ChengeSideLight},
      {{0x05, 0x0D, 0x00, 0x00}, VendorCommand::Reset},
      {{0x05, 0x0F}, VendorCommand::Other},
  };
  const auto device = vendor();
  auto receiver = subscribe();
  start(*device);
  testing::internal::CaptureStdout();
  std::string expected;
  for (const auto& c : cases) {
    bridge_.push_report(kVendorPath, c.report);
    // Taking each item before the next report is pushed keeps a single item in the channel at a
    // time, so the receiver cannot fall behind.
    EXPECT_EQ(next_item(receiver), shared::VendorData("(1A2B|00C5)", c.command));
    expected += "🔍 (1A2B|00C5) Device Receive Vendor Commond: " + shared::debug(c.command) + "\n";
  }
  // Nothing waits for the output here, so the listener has to print its line before the item can
  // be received.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  run(device->destroy());
}

TEST_F(VendorChannel, OnlyDestroyEndsTheListener) {
  // IDs shorter than four hex digits show the padding in the key: 0x4D9 and 0x1 become
  // (04D9|0001).
  const auto device = vendor(0x4D9, 0x1);
  auto receiver = subscribe();
  start(*device);
  run(device->set_loop_check_status(false));
  run(device->set_light_mode(LightMode::Other));
  run(device->stop());
  run(device->start());
  run(device->set_loop_check_status(true));
  // The report comes after every other control call, so receiving its item proves that none of
  // them ended the listener.
  bridge_.push_report(kVendorPath, {0x05, 0x0F, 0x01, 0x00});
  EXPECT_EQ(next_item(receiver), shared::VendorData("(04D9|0001)", VendorCommand::Start));

  testing::internal::CaptureStdout();
  run(device->destroy());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "💥 (04D9|0001) Vendor Device is destroyed\n");
  // The bridge notices the closed stream on its own thread, possibly after destroy() has returned,
  // so this is waited for.
  EXPECT_TRUE(eventually([&] { return bridge_.open_listeners() == 0; }));
}

TEST_F(VendorChannel, AListenerWhoseStreamEndedLeavesOnlyTheDestroyLine) {
  const auto device = vendor();
  start(*device);
  bridge_.end_reports(kVendorPath);
  ASSERT_TRUE(eventually([&] { return bridge_.open_listeners() == 0; }));
  testing::internal::CaptureStdout();
  run(device->destroy());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "💥 (1A2B|00C5) Vendor Device is destroyed\n");
}

TEST_F(VendorChannel, AStartedListenerReplacesTheOneBeforeIt) {
  // Room for both items below, however late the receiver reads them.
  vendor_channel_capacity(2);
  const auto device = vendor();
  auto receiver = subscribe();
  start(*device);
  run(device->start_listener());
  ASSERT_TRUE(eventually([&] {
    // One open listener is also true before the second call arrives. The call count makes sure
    // that the replacement has really happened.
    return bridge_.calls("ListenToReports").size() == 2 && bridge_.open_listeners() == 1;
  }));
  // Each report is published once: the next item is the next report's.
  bridge_.push_report(kVendorPath, {0x05, 0x0D, 0x00, 0x00});
  bridge_.push_report(kVendorPath, {0x05, 0x0F, 0x01, 0x00});
  EXPECT_EQ(next_item(receiver), shared::VendorData("(1A2B|00C5)", VendorCommand::Reset));
  // If the first listener were still publishing, a second Reset could turn up here in place of
  // Start.
  EXPECT_EQ(next_item(receiver), shared::VendorData("(1A2B|00C5)", VendorCommand::Start));
  run(device->destroy());
}

TEST_F(VendorChannel, ItsCommandsReachTheUsbDeviceOfTheSameIds) {
  const auto factory = io_qx_device::device_factory(env_);
  ASSERT_TRUE(factory.usb && factory.vendor && factory.dongle && factory.ble);
  device_ops::DeviceInfo vendor_info;
  vendor_info.path = kVendorPath;
  // These IDs have to match those of usb_info(), or the keyboard would ignore the command.
  vendor_info.vendor_id = 0x1A2B;
  vendor_info.product_id = 0xC5;
  const auto channel = factory.vendor(vendor_info);
  const auto keyboard = factory.usb(usb_info());
  run(channel->start_listener());
  run_through(keyboard->start());
  ASSERT_TRUE(at_rest(1));
  bridge_.push_report(kVendorPath, {0x05, 0x0D, 0x00, 0x00});
  // The keyboard's light ends until a mode is set.
  ASSERT_TRUE(eventually([&] { return at_rest_now(0); }));
  const auto sent = frames().size();
  // A restart would show after a single delay, so ten delays without a new frame prove that Reset
  // left none pending.
  pass_idle(10 * env_.timings.restart_delay);
  EXPECT_EQ(frames().size(), sent);
  run(keyboard->destroy());
  run(channel->destroy());
}

}  // namespace
}  // namespace qx_test
