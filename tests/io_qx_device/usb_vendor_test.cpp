/*
 * Publishes vendor commands on the shared channel and checks what the device's listener does with
 * its light. ChengeLight, ChengeSideLight and Reset turn the light off by setting the mode to
 * Other; Start, Stop and Other stop it and leave a restart pending that brings back the mode it
 * found. The listener works on its own task, so after publish() a test polls for a state such as a
 * pending restart before it takes the next step. Waits and gaps are measured in real time, with
 * restart_delay as the yardstick. Several tests race stop or a mode change against the restart and
 * accept just the states that a consistent device can be in.
 */
#include <gmock/gmock.h>

#include <future>

#include "device_fixture.hpp"

namespace qx_test {
namespace {

using shared::VendorCommand;

class UsbVendorCommands : public DeviceFixture {
 protected:
  // Room for the steps that must come before a restart fires, even under load.
  void SetUp() override {
    // The base comes first, since it may set up env_ anew; the delay must be in place before a
    // test makes its device.
    DeviceFixture::SetUp();
    env_.timings.restart_delay = 1s;
  }

  // A device streaming `mode`, listening for vendor commands.
  std::shared_ptr<QxDevice> streaming(LightMode mode) {
    auto device = usb_device();
    run(device->start_listener());
    run(device->set_light_mode(mode));
    // Waiting for a fresh frame means that the caller starts with a light task known to be
    // sending, not merely started.
    EXPECT_TRUE(streams_after(Clock::now()));
    return device;
  }
  QxDevice::RunningTasks running(const QxDevice& device) { return run(device.running_tasks()); }
  bool restart_pending(const QxDevice& device) {
    // publish() does not wait for the listener, so this poll is what tells a test that the command
    // has been taken.
    return eventually([&] { return running(device).restart; });
  }
  // Receivers of the vendor channel: the one it keeps, plus one a listener.
  std::size_t receivers() {
    // The captured this lives in the lambda object, not in the coroutine. The object lasts until
    // the end of this full expression, and run() has finished the task by then.
    return run([this]() -> runtime::Task<std::size_t> {
      // An item for no device: counts the receivers without acting on any.
      co_return (co_await env_.vendor_data_channel->read())
          ->sender.send({"(none)", VendorCommand::Other});
    }());
  }
  // Frames flow after `since`, each with the command byte `command`.
  void expect_streams_only_after(Clock::time_point since, std::uint8_t command) {
    // Without this check the loop would pass when there are no frames at all. A failed ASSERT
    // leaves this helper but not the test that called it.
    ASSERT_TRUE(streams_after(since));
    for (const auto& frame : frames()) {
      if (frame.at > since) {
        EXPECT_EQ(frame.data[1], command);
      }
    }
  }
  // The longest pause between two frames sent after `since`.
  std::chrono::nanoseconds longest_gap_after(Clock::time_point since) const {
    std::chrono::nanoseconds longest{0};
    std::optional<Clock::time_point> previous;
    for (const auto& frame : frames()) {
      // Fewer than two frames after the time give a gap of zero, which fails a lower bound. Frames
      // at 10, 30 and 1040 ms give gaps of 20 and 1010 ms, so 1010 ms is returned.
      if (frame.at <= since) continue;
      if (previous) longest = std::max(longest, std::chrono::nanoseconds(frame.at - *previous));
      previous = frame.at;
    }
    return longest;
  }
};

TEST_F(UsbVendorCommands, LightChangesAndResetStopTheLightUntilAModeIsSet) {
  for (const auto command :
       {VendorCommand::ChengeLight, VendorCommand::ChengeSideLight, VendorCommand::Reset}) {
    SCOPED_TRACE(shared::debug(command));
    const auto device = streaming(LightMode::Screen);
    publish(kUsbKey, command);
    EXPECT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
    // The wait outlasts restart_delay, so a restart left pending by mistake would light up within
    // it.
    EXPECT_TRUE(stays_dark(env_.timings.restart_delay + 200ms));
    EXPECT_EQ(running(*device), (QxDevice::RunningTasks{.listener = true}));
    run(device->destroy());
  }
}

TEST_F(UsbVendorCommands, StartStopAndOtherPauseTheLightAndResumeTheModeTheyFound) {
  for (const auto command : {VendorCommand::Start, VendorCommand::Stop, VendorCommand::Other}) {
    SCOPED_TRACE(shared::debug(command));
    const auto device = streaming(LightMode::Music);
    const auto published = Clock::now();
    publish(kUsbKey, command);
    ASSERT_TRUE(restart_pending(*device));
    ASSERT_TRUE(eventually([&] { return running(*device).light; }));
    ASSERT_TRUE(streams_after(Clock::now()));
    // The search begins 100 ms before the command so that the last frame before the pause is
    // included. Without it the gap from that frame to the first resumed one would not be measured.
    EXPECT_GE(longest_gap_after(published - 100ms), env_.timings.restart_delay);
    EXPECT_EQ(frames().back().data[1], 0x0D);
    EXPECT_EQ(light_mode_of(*device), LightMode::Music);
    run(device->destroy());
  }
}

TEST_F(UsbVendorCommands, ACommandUnderAnotherKeyChangesNothing) {
  const auto device = streaming(LightMode::Screen);
  publish("(1A2B|00C6)", VendorCommand::Reset);
  // That nothing happens cannot be polled for, so the listener simply gets time to act on the
  // item.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
  EXPECT_EQ(running(*device), (QxDevice::RunningTasks{.listener = true, .light = true}));
  run(device->destroy());
}

TEST_F(UsbVendorCommands, ALaterPauseReplacesThePendingRestart) {
  const auto device = streaming(LightMode::Screen);
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(restart_pending(*device));
  // This sets the two restarts apart. Had the first one survived, it would fire about 900 ms after
  // the Stop, which is less than the full second checked below.
  std::this_thread::sleep_for(100ms);
  const auto stopped = Clock::now();
  publish(kUsbKey, VendorCommand::Stop);
  ASSERT_TRUE(streams_after(stopped));
  // The optional may be dereferenced because streams_after() has just found such a frame.
  EXPECT_GE(*first_frame_after(stopped) - stopped, env_.timings.restart_delay);
  run(device->destroy());
}

TEST_F(UsbVendorCommands, APendingRestartOutlivesResetWithTheModeItFound) {
  const auto device = streaming(LightMode::Music);
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(restart_pending(*device));
  publish(kUsbKey, VendorCommand::Reset);
  // The Reset must be seen to take effect while the restart is pending; the Music frames below
  // then prove that the restart carries its own copy of the mode and does not read the device's
  // current one.
  ASSERT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
  ASSERT_TRUE(eventually([&] { return !running(*device).restart; }));
  ASSERT_TRUE(streams_after(Clock::now()));
  EXPECT_EQ(frames().back().data[1], 0x0D);
  run(device->destroy());
}

TEST_F(UsbVendorCommands, SettingAModeCancelsThePendingRestart) {
  const auto device = streaming(LightMode::Music);
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(restart_pending(*device));
  run(device->set_light_mode(LightMode::Screen));
  // This is checked without polling: the restart must be gone by the time set_light_mode()
  // returns.
  EXPECT_EQ(running(*device), (QxDevice::RunningTasks{.listener = true, .light = true}));
  std::this_thread::sleep_for(env_.timings.restart_delay + 200ms);
  const auto later = Clock::now();
  expect_streams_only_after(later, 0x0E);
  EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
  run(device->destroy());
}

// A pause and a mode change that race end as one of them, never as both: a
// light task running beside a pending restart would light the pause, and the
// restart would then bring back a mode other than the one set.
TEST_F(UsbVendorCommands, APauseRacingAModeChangeEndsAsOneOfThem) {
  // A shorter delay keeps twenty rounds quick, yet is still longer than the 100 ms of looks below,
  // so a pending restart stays visible throughout them.
  env_.timings.restart_delay = 300ms;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto device = streaming(LightMode::Music);
    auto mode_change = std::async(std::launch::async, [&] {
      // The offset runs from 0 to 900 microseconds over ten rounds, so that each side gets a
      // chance to come first.
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
      run(device->set_light_mode(LightMode::Screen));
    });
    publish(kUsbKey, VendorCommand::Stop);
    mode_change.get();
    for (int look = 0; look < 10; ++look) {
      const auto tasks = running(*device);
      EXPECT_FALSE(tasks.light && tasks.restart);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(eventually([&] { return !running(*device).restart; }));
    const auto settled = Clock::now();
    expect_streams_only_after(settled, 0x0E);
    // Both orders end in Screen. If the pause comes first, the mode change cancels its restart; if
    // it comes second, it finds Screen and brings that back.
    EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
    run(device->destroy());
  }
}

TEST_F(UsbVendorCommands, APauseWithModeOtherResumesNothing) {
  // streaming() cannot be used here, as it waits for frames and this device has no mode that sends
  // any.
  const auto device = usb_device();
  run(device->start_listener());
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(restart_pending(*device));
  ASSERT_TRUE(eventually([&] { return !running(*device).restart; }));
  EXPECT_EQ(running(*device), (QxDevice::RunningTasks{.listener = true}));
  EXPECT_TRUE(stays_dark(100ms));
  run(device->destroy());
}

TEST_F(UsbVendorCommands, AListenerThatLaggedGoesOnWithTheNewestItem) {
  const auto device = streaming(LightMode::Screen);
  // The device's own listener has to end first, or it would read both items as they arrive and
  // nothing would lag.
  run(device->stop());
  // The receiver subscribes before the items are published but is not read until the listener
  // below gets it, so the second item overwrites the first.
  auto receiver = run([this]() -> runtime::Task<runtime::Broadcast<shared::VendorData>::Receiver> {
    co_return (co_await env_.vendor_data_channel->read())->sender.subscribe();
  }());
  publish(kUsbKey, VendorCommand::Start);
  publish(kUsbKey, VendorCommand::Reset);
  run(device->set_light_mode(LightMode::Screen));
  auto listener = runtime::spawn(
      runtime_.executor(), QxDevice::listen_vendor_commands(device->clone(), std::move(receiver)));
  // The Start was overwritten and is lost; the Reset still counts.
  ASSERT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
  // A Start that had been handled would show here, since its restart stays pending for a second
  // and outlives a Reset.
  EXPECT_FALSE(running(*device).restart);

  run(device->set_light_mode(LightMode::Screen));
  publish(kUsbKey, VendorCommand::ChengeLight);
  EXPECT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
  EXPECT_FALSE(listener.is_finished());
  // The test spawned this listener itself and not through start_listener(), so it also ends it
  // itself.
  listener.abort();
  run(device->destroy());
}

TEST_F(UsbVendorCommands, StopLeavesNoTaskRunningAndNoRestartPending) {
  const auto device = streaming(LightMode::Screen);
  // One receiver is the channel's own and the other the listener's. The count drops to one after
  // the stop, which shows that the listener's receiver was released too.
  EXPECT_EQ(receivers(), 2U);
  publish(kUsbKey, VendorCommand::Start);
  ASSERT_TRUE(restart_pending(*device));
  run(device->stop());
  EXPECT_EQ(running(*device), QxDevice::RunningTasks{});
  EXPECT_EQ(receivers(), 1U);
  EXPECT_TRUE(stays_dark(env_.timings.restart_delay + 200ms));
  EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
  // Stopping a device that has nothing running is allowed and changes nothing.
  run(device->stop());
  EXPECT_EQ(running(*device), QxDevice::RunningTasks{});
}

TEST_F(UsbVendorCommands, StopRacingARestartThatFiresLeavesNothingRunning) {
  env_.timings.restart_delay = 1ms;
  const auto device = usb_device();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // The stop at the end of a round ends the listener as well, so every round starts a new one.
    run(device->start_listener());
    run(device->set_light_mode(LightMode::Screen));
    publish(kUsbKey, VendorCommand::Start);
    // With a restart due 1 ms after the command is taken, stops 0 to 1800 microseconds after the
    // publish fall before, around and after the moment it fires.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
    run(device->stop());
    EXPECT_EQ(running(*device), QxDevice::RunningTasks{});
  }
  EXPECT_TRUE(stays_dark(100ms));
}

TEST_F(UsbVendorCommands, AStartedListenerReplacesTheOneBeforeIt) {
  const auto device = usb_device();
  run(device->start_listener());
  run(device->start_listener());
  // Two and not three: the first listener's receiver is gone as soon as the second start returns.
  EXPECT_EQ(receivers(), 2U);
  run(device->stop());
  EXPECT_EQ(receivers(), 1U);
  run(device->set_light_mode(LightMode::Screen));
  publish(kUsbKey, VendorCommand::Reset);
  // With no listener left the Reset has no reader, and the mode must still be Screen after this
  // wait.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
  run(device->destroy());
}

TEST_F(UsbVendorCommands, DestroyEndsEveryTask) {
  const auto device = streaming(LightMode::Music);
  publish(kUsbKey, VendorCommand::Other);
  ASSERT_TRUE(restart_pending(*device));
  testing::internal::CaptureStdout();
  run(device->destroy());
  // The ID is None because these tests start the listener and the light directly and do not ask
  // the device for it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "💥 ID:None USB HID Device is destroyed\n");
  EXPECT_EQ(running(*device), QxDevice::RunningTasks{});
  EXPECT_TRUE(stays_dark(env_.timings.restart_delay + 200ms));
}

}  // namespace
}  // namespace qx_test
