#include <gmock/gmock.h>

#include "dongle_fixture.hpp"

namespace qx_test {
namespace {

using shared::VendorCommand;

class DongleOperations : public DongleFixture {
 protected:
  using Running = QxDongle::RunningTasks;

  // A started receiver whose monitor has learned both slots and lit them,
  // left with its monitor and light asleep. A task aborted inside a bridge
  // call may still see its report arrive, since the request can be on its way
  // already; resting first keeps such a frame from landing after the clock
  // has moved past a command.
  std::shared_ptr<QxDongle> started() {
    auto device = dongle();
    run(device->start());
    const auto began = clock_.now();
    EXPECT_TRUE(settle_until([&] {
      return run(device->slot_light_modes()) == SlotModes{LightMode::Screen, LightMode::Music};
    }));
    EXPECT_TRUE(lit_with(0x0E, began));
    EXPECT_TRUE(settle_until([&] { return at_rest_now(2); }));
    return device;
  }
  Running running(const QxDongle& device) { return run(device.running_tasks()); }
  // True once a vendor command has paused the receiver: the monitor and the
  // light ended, their restarts (or, with `monitor_restart` false, the
  // light's alone) asleep until `at` plus the restart delay.
  bool paused_since(const QxDongle& device, runtime::TimePoint at, bool monitor_restart = true) {
    const Running paused{
        .listener = true, .monitor_restart = monitor_restart, .light_restart = true};
    return eventually([&] {
      return running(device) == paused && at_rest_now(monitor_restart ? 2 : 1) &&
             clock_.next_deadline() == at + env_.timings.restart_delay;
    });
  }
  std::size_t status_queries_then(std::size_t more) {
    const auto target = count_sent(0xF7) + more;
    EXPECT_TRUE(settle_until([&] { return count_sent(0xF7) >= target; }));
    return count_sent(0xF7);
  }
};

TEST_F(DongleOperations, AVendorCommandPausesTheReceiverAndBothComeBackAfterTheDelay) {
  const auto device = started();
  testing::internal::CaptureStdout();
  const auto paused = clock_.now();
  publish(kDongleKey, VendorCommand::Start);
  ASSERT_TRUE(paused_since(*device, paused));
  const auto queries = count_sent(0x87);
  clock_.advance(env_.timings.restart_delay - 1ns);
  ASSERT_TRUE(at_rest(2));
  EXPECT_THAT(frames_since(paused), testing::IsEmpty());
  // Back after the delay, in the keyboard's mode (the selected target), and
  // the slots that stayed online are not asked again.
  clock_.advance(1ns);
  EXPECT_TRUE(lit_with(0x0E, paused));
  EXPECT_TRUE(running(*device).status_monitor);
  status_queries_then(3);
  EXPECT_EQ(count_sent(0x87), queries);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "🔍 24G Dongle Receive Vendor Commond: Start\n");
  run(device->destroy());
}

TEST_F(DongleOperations, WithTheLoopCheckOnACommandStopsTheMonitorUntilTheNextStart) {
  auto device = dongle();
  run(device->set_loop_check_status(true));
  EXPECT_TRUE(run(device->loop_check()));
  ASSERT_TRUE(lit_with(0x0E, clock_.now()));
  const auto paused = clock_.now();
  publish(kDongleKey, VendorCommand::Stop);
  ASSERT_TRUE(paused_since(*device, paused, false));
  clock_.advance(env_.timings.restart_delay);
  EXPECT_TRUE(lit_with(0x0E, paused));
  EXPECT_FALSE(running(*device).status_monitor);
  EXPECT_FALSE(running(*device).monitor_restart);
  run(device->start());
  EXPECT_TRUE(running(*device).status_monitor);
  run(device->destroy());
}

TEST_F(DongleOperations, ResetTurnsBothSlotsOffAndItsRestartStartsNoLight) {
  const auto device = started();
  const auto paused = clock_.now();
  publish(kDongleKey, VendorCommand::Reset);
  ASSERT_TRUE(paused_since(*device, paused));
  EXPECT_EQ(run(device->slot_light_modes()), (SlotModes{LightMode::Other, LightMode::Other}));
  clock_.advance(env_.timings.restart_delay);
  status_queries_then(2);
  EXPECT_FALSE(running(*device).light);
  EXPECT_THAT(frames_since(paused), testing::IsEmpty());

  // A light chosen while a restart is pending is kept: it cancels the restart.
  publish(kDongleKey, VendorCommand::Reset);
  ASSERT_TRUE(paused_since(*device, clock_.now()));
  run(device->set_light_mode(LightMode::Music));
  EXPECT_FALSE(running(*device).light_restart);
  const auto chosen = clock_.now();
  clock_.advance(env_.timings.restart_delay);
  status_queries_then(2);
  EXPECT_TRUE(lit_with(0x0D, chosen));
  EXPECT_EQ(run(device->slot_light_modes()), (SlotModes{LightMode::Music, LightMode::Music}));
  run(device->destroy());
}

TEST_F(DongleOperations, CommandsForOtherDevicesAreIgnored) {
  // Both items reach the listener, in order.
  vendor_channel_capacity(2);
  const auto device = started();
  testing::internal::CaptureStdout();
  publish("(1A2B|00C5)", VendorCommand::Start);
  publish(kDongleKey, VendorCommand::ChengeLight);
  ASSERT_TRUE(paused_since(*device, clock_.now()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "🔍 24G Dongle Receive Vendor Commond: ChengeLight\n");
  run(device->destroy());
}

TEST_F(DongleOperations, AListenerThatLaggedGoesOn) {
  const auto device = started();
  testing::internal::CaptureStdout();
  // Two items before the listener takes the first: it lags, and goes on.
  run([this]() -> runtime::Task<void> {
    auto channel = co_await env_.vendor_data_channel->read();
    channel->sender.send({"(1A2B|00C5)", VendorCommand::Stop});
    channel->sender.send({"(1A2B|00C5)", VendorCommand::Stop});
  }());
  publish(kDongleKey, VendorCommand::ChengeLight);
  ASSERT_TRUE(paused_since(*device, clock_.now()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "🔍 24G Dongle Receive Vendor Commond: ChengeLight\n");
  run(device->destroy());
}

TEST_F(DongleOperations, LoopCheckOffStopsOnlyTheMonitor) {
  const auto device = started();
  run(device->set_loop_check_status(false));
  EXPECT_EQ(running(*device), (Running{.listener = true, .light = true}));
  EXPECT_TRUE(lit_with(0x0E, clock_.now()));
  run(device->destroy());
}

TEST_F(DongleOperations, StopEndsEveryTaskAndAStartAsksTheModesAgainButNotTheIds) {
  const auto device = started();
  publish(kDongleKey, VendorCommand::Start);
  ASSERT_TRUE(paused_since(*device, clock_.now()));
  run(device->stop());
  EXPECT_EQ(running(*device), Running{});
  EXPECT_EQ(run(device->slot_state(DongleTarget::Keyboard)), io_qx_device::SlotStatus{});
  EXPECT_EQ(run(device->slot_state(DongleTarget::Mouse)), io_qx_device::SlotStatus{});
  EXPECT_EQ(clock_.sleepers(), 0U);
  run(device->stop());
  EXPECT_EQ(running(*device), Running{});

  const auto restarted = clock_.now();
  run(device->start());
  EXPECT_TRUE(lit_with(0x0E, restarted));
  EXPECT_EQ(count_sent(0x87), 4u);
  EXPECT_EQ(count_sent(0x8F), 2u);
  testing::internal::CaptureStdout();
  run(device->destroy());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "💥 (1A2B|00C7) 24G Dongle Device is destroyed\n");
  EXPECT_EQ(running(*device), Running{});
}

TEST_F(DongleOperations, TheDestroyLinePadsTheIds) {
  auto info = usb_info(64, kDonglePath);
  info.vendor_id = 0xAB;
  info.product_id = 0x7;
  QxDongle device(std::move(info), env_);
  testing::internal::CaptureStdout();
  run(device.destroy());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "💥 (00AB|0007) 24G Dongle Device is destroyed\n");
}

TEST_F(DongleOperations, LightModesReplaceTheLightTaskAndOtherOrAnOlderSystemSendNothing) {
  const auto device = dongle();
  run(device->set_light_mode(LightMode::Screen));
  run(device->set_light_mode(LightMode::Screen));
  // One task, asleep before its header: headers and frames alternate.
  ASSERT_TRUE(at_rest(1));
  const auto twice = clock_.now();
  ASSERT_TRUE(lit_with(0x0E, twice, 4));
  const auto calls = bridge_.calls("SendFeatureReport");
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].data[1], i % 2 == 0 ? 0xFE : 0x0E) << i;
  }
  run(device->set_light_mode(LightMode::Other));
  EXPECT_EQ(run(device->slot_light_modes()), (SlotModes{LightMode::Other, LightMode::Other}));
  EXPECT_FALSE(running(*device).light);
  EXPECT_EQ(clock_.sleepers(), 0U);

  set_os_class(1);
  run(device->set_light_mode(LightMode::Music));
  ASSERT_TRUE(eventually([&] { return !running(*device).light; }));
  EXPECT_EQ(clock_.sleepers(), 0U);
  EXPECT_THAT(frames_since(twice), testing::Each(0x0E));
  run(device->destroy());
}

}  // namespace
}  // namespace qx_test
