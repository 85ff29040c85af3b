#include <gmock/gmock.h>

#include "dongle_fixture.hpp"

namespace qx_test {
namespace {

using shared::VendorCommand;
using ::testing::HasSubstr;

constexpr char kDongleKey[] = "(1A2B|00C7)";

class DongleOperations : public DongleFixture {
 protected:
  using Modes = std::array<LightMode, 2>;
  using Running = QxDongle::RunningTasks;

  std::shared_ptr<QxDongle> started() {
    auto device = dongle();
    run(device->start());
    EXPECT_TRUE(eventually([&] {
      return run(device->slot_light_modes()) == Modes{LightMode::Screen, LightMode::Music};
    }));
    EXPECT_TRUE(streams_after(Clock::now()));
    return device;
  }
  bool frames_are(std::uint8_t lead, Clock::time_point since) const {
    return eventually([&] {
      std::size_t matching = 0;
      for (const auto& frame : frames()) {
        if (frame.at <= since) continue;
        if (frame.data[1] != lead) return false;
        ++matching;
      }
      return matching >= 3;
    });
  }
  Running running(const QxDongle& device) { return run(device.running_tasks()); }
};

TEST_F(DongleOperations, AVendorCommandPausesTheReceiverAndBothComeBackAfterTheDelay) {
  const auto device = started();
  testing::internal::CaptureStdout();
  const auto sent_at = Clock::now();
  publish(kDongleKey, VendorCommand::Start);
  ASSERT_TRUE(eventually([&] {
    const auto now = running(*device);
    return now.monitor_restart && now.light_restart;
  }));
  EXPECT_FALSE(running(*device).status_monitor);
  EXPECT_FALSE(running(*device).light);
  const auto queries = count_sent(0x87);
  // Back after the delay, in the keyboard's mode (the selected target), and
  // the slots that stayed online are not asked again.
  EXPECT_TRUE(frames_are(0x0E, sent_at + env_.timings.restart_delay));
  EXPECT_TRUE(eventually([&] { return running(*device).status_monitor; }));
  EXPECT_GE(*first_frame_after(sent_at) - sent_at, env_.timings.restart_delay);
  std::this_thread::sleep_for(3 * env_.timings.monitor_pause);
  EXPECT_EQ(count_sent(0x87), queries);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "🔍 24G Dongle Receive Vendor Commond: Start\n");
  run(device->destroy());
}

TEST_F(DongleOperations, WithTheLoopCheckOnACommandStopsTheMonitorUntilTheNextStart) {
  auto device = dongle();
  run(device->set_loop_check_status(true));
  EXPECT_TRUE(run(device->loop_check()));
  ASSERT_TRUE(streams_after(Clock::now()));
  const auto sent_at = Clock::now();
  publish(kDongleKey, VendorCommand::Stop);
  EXPECT_TRUE(frames_are(0x0E, sent_at + env_.timings.restart_delay));
  EXPECT_FALSE(running(*device).status_monitor);
  EXPECT_FALSE(running(*device).monitor_restart);
  run(device->start());
  EXPECT_TRUE(running(*device).status_monitor);
  run(device->destroy());
}

TEST_F(DongleOperations, ResetTurnsBothSlotsOffAndTheRestartStartsNoLight) {
  const auto device = started();
  publish(kDongleKey, VendorCommand::Reset);
  ASSERT_TRUE(eventually([&] {
    return run(device->slot_light_modes()) == Modes{LightMode::Other, LightMode::Other};
  }));
  ASSERT_TRUE(eventually([&] { return running(*device).light_restart; }));
  // A light chosen meanwhile by the user is kept: it cancels the restart.
  run(device->set_light_mode(LightMode::Music));
  EXPECT_FALSE(running(*device).light_restart);
  std::this_thread::sleep_for(env_.timings.restart_delay + 100ms);
  EXPECT_TRUE(frames_are(0x0D, Clock::now()));
  EXPECT_EQ(run(device->slot_light_modes()), (Modes{LightMode::Music, LightMode::Music}));
  run(device->destroy());
}

TEST_F(DongleOperations, CommandsForOtherDevicesAreIgnoredAndALagIsSurvived) {
  const auto device = started();
  testing::internal::CaptureStdout();
  publish("(1A2B|00C5)", VendorCommand::Start);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running(*device), (Running{true, true, false, true, false}));
  // Two items before the listener takes the first: it lags, and goes on.
  run([this]() -> runtime::Task<void> {
    auto channel = co_await env_.vendor_data_channel->read();
    channel->sender.send({"(1A2B|00C5)", VendorCommand::Stop});
    channel->sender.send({"(1A2B|00C5)", VendorCommand::Stop});
  }());
  publish(kDongleKey, VendorCommand::ChengeLight);
  EXPECT_TRUE(eventually([&] { return running(*device).light_restart; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "🔍 24G Dongle Receive Vendor Commond: ChengeLight\n");
  run(device->destroy());
}

TEST_F(DongleOperations, LoopCheckOffStopsOnlyTheMonitor) {
  const auto device = started();
  run(device->set_loop_check_status(false));
  EXPECT_EQ(running(*device), (Running{true, false, false, true, false}));
  EXPECT_TRUE(streams_after(Clock::now()));
  run(device->destroy());
}

TEST_F(DongleOperations, StopEndsEveryTaskAndAStartAsksTheModesAgainButNotTheIds) {
  const auto device = started();
  publish(kDongleKey, VendorCommand::Start);
  ASSERT_TRUE(eventually([&] { return running(*device).light_restart; }));
  run(device->stop());
  EXPECT_EQ(running(*device), Running{});
  EXPECT_EQ(run(device->slot_state(DongleTarget::Keyboard)), io_qx_device::SlotStatus{});
  EXPECT_EQ(run(device->slot_state(DongleTarget::Mouse)), io_qx_device::SlotStatus{});
  EXPECT_TRUE(stays_dark(env_.timings.restart_delay + 100ms));
  run(device->stop());
  EXPECT_EQ(running(*device), Running{});

  const auto restarted = Clock::now();
  run(device->start());
  EXPECT_TRUE(streams_after(restarted));
  EXPECT_TRUE(eventually([&] { return count_sent(0x87) == 4; }));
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
  std::this_thread::sleep_for(50ms);
  const auto twice = Clock::now();
  ASSERT_TRUE(eventually([&] { return frames_after(twice) >= 6; }));
  // One task: headers and frames alternate.
  const auto calls = bridge_.calls("SendFeatureReport");
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    if (calls[i].at > twice && calls[i].data[1] == 0xFE) {
      EXPECT_EQ(calls[i + 1].data[1], 0x0E);
    }
  }
  run(device->set_light_mode(LightMode::Other));
  EXPECT_EQ(run(device->slot_light_modes()), (Modes{LightMode::Other, LightMode::Other}));
  EXPECT_FALSE(running(*device).light);
  EXPECT_TRUE(stays_dark());

  run([this]() -> runtime::Task<void> { *co_await env_.os_version_class->write() = 1; }());
  run(device->set_light_mode(LightMode::Music));
  EXPECT_TRUE(stays_dark());
  run(device->destroy());
}

}  // namespace
}  // namespace qx_test
