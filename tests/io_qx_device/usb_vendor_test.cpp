#include <gmock/gmock.h>

#include "device_fixture.hpp"
#include "io_qx_device/vendor_commands.hpp"

namespace qx_test {
namespace {

using shared::VendorCommand;
using Running = QxDevice::RunningTasks;

class UsbVendorCommands : public DeviceFixture {
 protected:
  // A device listening for vendor commands that has sent one frame of `mode`.
  std::shared_ptr<QxDevice> streaming(LightMode mode) {
    auto device = usb_device();
    run(device->start_listener());
    run(device->set_light_mode(mode));
    EXPECT_EQ(next_frame_byte(), mode == LightMode::Screen ? 0x0E : 0x0D);
    return device;
  }
  // Lets the light task's next frame pause pass; the command byte of the
  // frame it then sends.
  std::uint8_t next_frame_byte() {
    const auto before = frames().size();
    EXPECT_TRUE(at_rest(1));
    clock_.advance(env_.timings.frame_pause);
    EXPECT_TRUE(eventually([&] { return frames().size() > before; }));
    const auto now = frames();
    return now.size() > before ? now.back().data[1] : 0;
  }
  Running running(const QxDevice& device) { return run(device.running_tasks()); }
  // True once the listener has paused the light until `at` plus the restart
  // delay: the restart sleeps, alone.
  bool paused_since(const QxDevice& device, runtime::TimePoint at) {
    return eventually([&] {
      return running(device) == Running{.listener = true, .restart = true} && at_rest_now(1) &&
             clock_.next_deadline() == at + env_.timings.restart_delay;
    });
  }
  // Lets the pending restart's delay pass; true once its light task sleeps.
  bool restart_fires() {
    if (!at_rest(1)) return false;
    clock_.advance(*clock_.next_deadline() - clock_.now());
    return eventually([&] { return at_rest_now(1); });
  }
  // Receivers of the vendor channel: the one it keeps, plus one a listener.
  std::size_t receivers() {
    return run([this]() -> runtime::Task<std::size_t> {
      // An item for no device: counts the receivers without acting on any.
      co_return (co_await env_.vendor_data_channel->read())
          ->sender.send({"(none)", VendorCommand::Other});
    }());
  }
};

TEST_F(UsbVendorCommands, LightChangesAndResetStopTheLightUntilAModeIsSet) {
  for (const auto command :
       {VendorCommand::ChengeLight, VendorCommand::ChengeSideLight, VendorCommand::Reset}) {
    SCOPED_TRACE(shared::debug(command));
    const auto device = streaming(LightMode::Screen);
    publish(kUsbKey, command);
    ASSERT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
    EXPECT_EQ(running(*device), Running{.listener = true});
    const auto sent = frames().size();
    pass_idle(10 * env_.timings.restart_delay);
    EXPECT_EQ(frames().size(), sent);
    run(device->set_light_mode(LightMode::Music));
    EXPECT_EQ(next_frame_byte(), 0x0D);
    run(device->destroy());
  }
}

TEST_F(UsbVendorCommands, StartStopAndOtherPauseTheLightAndResumeTheModeTheyFound) {
  for (const auto command : {VendorCommand::Start, VendorCommand::Stop, VendorCommand::Other}) {
    SCOPED_TRACE(shared::debug(command));
    const auto device = streaming(LightMode::Music);
    const auto sent = frames().size();
    const auto paused = clock_.now();
    publish(kUsbKey, command);
    ASSERT_TRUE(paused_since(*device, paused));
    clock_.advance(env_.timings.restart_delay - 1ns);
    ASSERT_TRUE(at_rest(1));
    EXPECT_TRUE(running(*device).restart);
    EXPECT_EQ(frames().size(), sent);
    ASSERT_TRUE(restart_fires());
    EXPECT_EQ(running(*device), (Running{.listener = true, .light = true}));
    EXPECT_EQ(next_frame_byte(), 0x0D);
    EXPECT_EQ(frames().back().at, paused + env_.timings.restart_delay + env_.timings.frame_pause);
    EXPECT_EQ(light_mode_of(*device), LightMode::Music);
    run(device->destroy());
  }
}

TEST_F(UsbVendorCommands, ACommandUnderAnotherKeyChangesNothing) {
  // Both items reach the listener, in order: the second shows that the first
  // was taken.
  vendor_channel_capacity(2);
  const auto device = streaming(LightMode::Screen);
  const auto paused = clock_.now();
  publish("(1A2B|00C6)", VendorCommand::Reset);
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(paused_since(*device, paused));
  EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
  ASSERT_TRUE(restart_fires());
  EXPECT_EQ(next_frame_byte(), 0x0E);
  run(device->destroy());
}

TEST_F(UsbVendorCommands, ALaterPauseReplacesThePendingRestart) {
  const auto device = streaming(LightMode::Screen);
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(paused_since(*device, clock_.now()));
  pass(2s, 1);
  const auto stopped = clock_.now();
  publish(kUsbKey, VendorCommand::Stop);
  ASSERT_TRUE(paused_since(*device, stopped));
  const auto sent = frames().size();
  ASSERT_TRUE(restart_fires());
  EXPECT_EQ(next_frame_byte(), 0x0E);
  EXPECT_EQ(frames().size(), sent + 1);
  EXPECT_EQ(frames().back().at, stopped + env_.timings.restart_delay + env_.timings.frame_pause);
  run(device->destroy());
}

TEST_F(UsbVendorCommands, APendingRestartOutlivesResetWithTheModeItFound) {
  const auto device = streaming(LightMode::Music);
  const auto paused = clock_.now();
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(paused_since(*device, paused));
  publish(kUsbKey, VendorCommand::Reset);
  ASSERT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
  ASSERT_TRUE(paused_since(*device, paused));
  ASSERT_TRUE(restart_fires());
  EXPECT_EQ(next_frame_byte(), 0x0D);
  EXPECT_EQ(light_mode_of(*device), LightMode::Other);
  run(device->destroy());
}

TEST_F(UsbVendorCommands, SettingAModeCancelsThePendingRestart) {
  const auto device = streaming(LightMode::Music);
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(paused_since(*device, clock_.now()));
  run(device->set_light_mode(LightMode::Screen));
  EXPECT_EQ(running(*device), (Running{.listener = true, .light = true}));
  const auto sent = frames().size();
  pass(2 * env_.timings.restart_delay, 1);
  const auto later = frames();
  ASSERT_EQ(later.size(), sent + 2 * env_.timings.restart_delay / env_.timings.frame_pause);
  for (std::size_t i = sent; i < later.size(); ++i) EXPECT_EQ(later[i].data[1], 0x0E) << i;
  EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
  run(device->destroy());
}

TEST_F(UsbVendorCommands, APauseWithModeOtherResumesNothing) {
  const auto device = usb_device();
  run(device->start_listener());
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(paused_since(*device, clock_.now()));
  clock_.advance(env_.timings.restart_delay);
  ASSERT_TRUE(eventually([&] { return running(*device) == Running{.listener = true}; }));
  EXPECT_EQ(clock_.sleepers(), 0U);
  EXPECT_THAT(frames(), testing::IsEmpty());
  run(device->destroy());
}

TEST_F(UsbVendorCommands, AListenerThatLaggedGoesOnWithTheNewestItem) {
  const auto device = streaming(LightMode::Screen);
  run(device->stop());
  auto receiver = run([this]() -> runtime::Task<runtime::Broadcast<shared::VendorData>::Receiver> {
    co_return (co_await env_.vendor_data_channel->read())->sender.subscribe();
  }());
  publish(kUsbKey, VendorCommand::Start);
  publish(kUsbKey, VendorCommand::Reset);
  run(device->set_light_mode(LightMode::Screen));
  auto act = [device](shared::VendorCommand command) { return device->on_vendor_command(command); };
  auto listener = runtime::spawn(
      runtime_.executor(), io_qx_device::follow_vendor_commands(std::move(receiver), kUsbKey, act));
  // The Start was overwritten and is lost; the Reset still counts.
  ASSERT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
  EXPECT_FALSE(running(*device).restart);

  run(device->set_light_mode(LightMode::Screen));
  publish(kUsbKey, VendorCommand::ChengeLight);
  EXPECT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
  EXPECT_FALSE(listener.is_finished());
  listener.abort();
  run(device->destroy());
}

TEST_F(UsbVendorCommands, StopDropsTheListenersReceiverAndThePendingRestart) {
  const auto device = streaming(LightMode::Screen);
  EXPECT_EQ(receivers(), 2U);
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(paused_since(*device, clock_.now()));
  run(device->stop());
  EXPECT_EQ(running(*device), Running{});
  EXPECT_EQ(receivers(), 1U);
  EXPECT_EQ(clock_.sleepers(), 0U);
  EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
  run(device->stop());
  EXPECT_EQ(running(*device), Running{});
}

TEST_F(UsbVendorCommands, StopRacingARestartThatFiresLeavesNothingRunning) {
  const auto device = usb_device();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    run(device->start_listener());
    run(device->set_light_mode(LightMode::Screen));
    publish(kUsbKey, VendorCommand::Start);
    ASSERT_TRUE(paused_since(*device, clock_.now()));
    auto fires = std::async(std::launch::async, [&] {
      // Jitter, so that the restart fires at every point of the stop.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 10)));
      clock_.advance(env_.timings.restart_delay);
    });
    run(device->stop());
    fires.get();
    EXPECT_EQ(running(*device), Running{});
    EXPECT_EQ(device->tasks().running(), 0U);
    EXPECT_EQ(clock_.sleepers(), 0U);
  }
}

TEST_F(UsbVendorCommands, AStartedListenerReplacesTheOneBeforeIt) {
  const auto device = usb_device();
  run(device->start_listener());
  run(device->start_listener());
  EXPECT_EQ(receivers(), 2U);
  run(device->stop());
  EXPECT_EQ(receivers(), 1U);
}

TEST_F(UsbVendorCommands, DestroyEndsEveryTask) {
  const auto device = streaming(LightMode::Music);
  publish(kUsbKey, VendorCommand::Other);
  ASSERT_TRUE(paused_since(*device, clock_.now()));
  testing::internal::CaptureStdout();
  run(device->destroy());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "💥 ID:None USB HID Device is destroyed\n");
  EXPECT_EQ(running(*device), Running{});
  EXPECT_EQ(device->tasks().running(), 0U);
  EXPECT_EQ(clock_.sleepers(), 0U);
}

}  // namespace
}  // namespace qx_test
