#include <gmock/gmock.h>

#include <atomic>

#include "ble_fixture.hpp"
#include "io_qx_device/codec.hpp"

namespace qx_test {
namespace {

using Running = QxHidBle::RunningTasks;

class BleDevice : public DeviceFixture {
 public:
  void SetUp() override {
    DeviceFixture::SetUp();
    // The handler keeps a reference to `answering_`, so a test can silence the queries after setup
    // as well.
    answer_ble_queries(bridge_, answering_);
  }

  // The qualified name is needed: inside the class a plain `ble_device` would find this member,
  // which takes no argument.
  std::shared_ptr<QxHidBle> ble_device() { return qx_test::ble_device(*this); }
  void push(Bytes report) { bridge_.push_report(kBlePath, std::move(report)); }
  bool start(const QxHidBle& device, bool ready = true) { return start_ble(*this, device, ready); }
  std::vector<ReportCall> writes(std::uint8_t lead) const { return ble_writes(bridge_, lead); }
  Running running(const QxHidBle& device) { return run(device.running_tasks()); }
  std::size_t resting(const QxHidBle& device) { return ble_resting(*this, device); }
  // `answering_` is read once per call here. While it is false the drive does not wait for a
  // queued reply that would never come.
  bool drive_until(const QxHidBle& device, const std::function<bool()>& done) {
    return drive_ble_until(*this, device, done, answering_);
  }
  bool lit(const QxHidBle& device) { return light_ble(*this, device); }

  // Whether the device answers its queries.
  std::atomic<bool> answering_{true};
};

TEST_F(BleDevice, AReadyDeviceIsAskedItsIdAndModeInTheFirstCycleThenGreetedAlone) {
  const auto device = ble_device();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(lit(*device));
  // The ID comes from the reply bytes 0x31, 0x01, low byte first: 0x01 * 256 + 0x31 = 256 + 49 =
  // 305.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "🚀 Detected BT HID Device; ID: Some(305)\n");
  EXPECT_EQ(run(device->device_id()), 305U);
  EXPECT_EQ(run(device->light_mode()), LightMode::Screen);
  const auto greeted = writes(0x77).size();
  ASSERT_TRUE(drive_until(*device, [&] { return writes(0x77).size() == greeted + 2; }));
  // Two further greetings mean two further cycles, yet the queries stay at two: one for the ID,
  // one for the mode.
  EXPECT_EQ(writes(0x55).size(), 2U);
  run(device->destroy());
}

// The ready report may come after the cycle's look at the device: the next
// cycle that finds it ready still asks its mode, so the device is lit.
TEST_F(BleDevice, AReadyReportLaterThanItsCycleStillGetsTheModeAsked) {
  const auto device = ble_device();
  ASSERT_TRUE(start(*device, false));
  ASSERT_TRUE(at_rest(1));
  // Ends the pause after the first greeting, so the first cycle looks at a device that is not
  // ready yet and asks nothing.
  clock_.advance(env_.timings.ready_pause);
  ASSERT_TRUE(at_rest(1));
  EXPECT_TRUE(writes(0x55).empty());
  push({kOutputId, 0x77});
  ASSERT_TRUE(eventually([&] { return run(device->device_ready()); }));
  ASSERT_TRUE(drive_until(*device, [&] { return running(*device).light; }));
  EXPECT_EQ(writes(0x77).size(), 2U);
  EXPECT_EQ(run(device->light_mode()), LightMode::Screen);
  run(device->destroy());
}

TEST_F(BleDevice, ReadyAgainAfterNotReadyAsksTheModeAgainButNotTheId) {
  const auto device = ble_device();
  ASSERT_TRUE(lit(*device));
  // Both within one cycle's pause: the device became ready anew all the same.
  push({kOutputId, 0x88});
  // Waiting for the not-ready state matters: otherwise the wait for ready below could be met by
  // the old state, before either report was handled.
  ASSERT_TRUE(eventually([&] { return !run(device->device_ready()); }));
  push({kOutputId, 0x77});
  ASSERT_TRUE(eventually([&] { return run(device->device_ready()); }));
  EXPECT_EQ(writes(0x55).size(), 2U);
  ASSERT_TRUE(drive_until(*device, [&] { return writes(0x55).size() == 3; }));
  EXPECT_EQ(writes(0x55).back().data[2], 0x87);
  run(device->destroy());
}

TEST_F(BleDevice, ADeviceThatNeverAnswersIsGreetedEveryCycleAndNeverAsked) {
  const auto device = ble_device();
  ASSERT_TRUE(start(*device, false));
  ASSERT_TRUE(drive_until(*device, [&] { return writes(0x77).size() == 3; }));
  EXPECT_TRUE(writes(0x55).empty());
  const auto greetings = writes(0x77);
  // Exact equality is possible because time passes only in the test's own steps.
  EXPECT_EQ(greetings[2].at - greetings[1].at, env_.timings.ready_pause + env_.timings.cycle_pause);
  run(device->destroy());
}

TEST_F(BleDevice, TheNewestOfAtMostSixteenQueuedRepliesAnswersAndTheQueueEmpties) {
  answering_ = false;
  const auto device = ble_device();
  ASSERT_TRUE(start(*device, false));
  for (std::uint8_t i = 0; i < 20; ++i) push({kOutputId, 0x55, i});
  // Reports are handled in order: once the ready report has been, so have
  // the replies.
  push({kOutputId, 0x77});
  ASSERT_TRUE(eventually([&] { return run(device->device_ready()); }));
  // Of the replies 0 to 19 the oldest four are dropped, leaving 4 to 19. The clock has not moved,
  // so the init task has not consumed any of them.
  EXPECT_EQ(run(device->queued_replies()), 16U);
  const auto reply = run(device->transact({0x8F}, 0, 0, io_qx_device::kChecksumByte7));
  // The report id and the 0x55 byte are stripped from {6, 0x55, 19}, which leaves the last reply's
  // single byte.
  EXPECT_EQ(reply, Bytes{19});
  EXPECT_EQ(run(device->queued_replies()), 0U);
  EXPECT_EQ(run(device->transact({0x8F}, 0, 0, io_qx_device::kChecksumByte7)), std::nullopt);
  run(device->destroy());
}

TEST_F(BleDevice, AFailedWriteGivesNoReplyAtOnceAndLeavesTheQueue) {
  const auto device = ble_device();
  ASSERT_TRUE(start(*device, false));
  push({kOutputId, 0x55, 0x01});
  ASSERT_TRUE(eventually([&] { return run(device->queued_replies()) == 1; }));
  bridge_.fail("Write", grpc::Status(grpc::StatusCode::UNAVAILABLE, "device gone"));
  testing::internal::CaptureStdout();
  // No read delay is waited: the clock does not move.
  EXPECT_EQ(run(device->transact({0x87}, 0, 10'000, io_qx_device::kChecksumByte7)), std::nullopt);
  testing::internal::GetCapturedStdout();
  // The reply queued beforehand is neither returned by the failed call nor discarded.
  EXPECT_EQ(run(device->queued_replies()), 1U);
  run(device->destroy());
}

TEST_F(BleDevice, AReportTooShortToSortIsPassedOverAndTheListenerReadsOn) {
  const auto device = ble_device();
  ASSERT_TRUE(start(*device, false));
  push({});
  push({kOutputId});
  // Neither report above has a byte after the id to be sorted by. This one is read behind them, so
  // its effect shows that the listener got past both.
  push({kOutputId, 0x77});
  ASSERT_TRUE(eventually([&] { return run(device->device_ready()); }));
  push({kOutputId, 0x55, 0x31});
  EXPECT_TRUE(eventually([&] { return run(device->queued_replies()) == 1; }));
  EXPECT_TRUE(running(*device).listener);
  push({kOutputId, 0x88});
  EXPECT_TRUE(eventually([&] { return !run(device->device_ready()); }));
  run(device->destroy());
}

TEST_F(BleDevice, StartingTheInitTaskAgainReplacesTheOneRunning) {
  const auto device = ble_device();
  ASSERT_TRUE(start(*device, false));
  run(device->start_init_task());
  run(device->start_init_task());
  // One task greets the device, once a cycle. (A task replaced before it
  // began greets not at all.)
  ASSERT_TRUE(at_rest(1));
  const auto greeted = writes(0x77).size();
  // The start's own task and the two replacements may each have greeted once before being
  // replaced, hence up to three.
  EXPECT_LE(greeted, 3U);
  // One full cycle: a second surviving init task would add another greeting, and would also break
  // the count of one sleeper.
  pass(env_.timings.ready_pause + env_.timings.cycle_pause, 1);
  EXPECT_EQ(writes(0x77).size(), greeted + 1);
  run(device->destroy());
}

TEST_F(BleDevice, ChoosingAModeCancelsTheLightRestartThatAVendorCommandScheduled) {
  const auto device = ble_device();
  ASSERT_TRUE(lit(*device));
  push({kOutputId, 0x66, 0x0F, 0x01, 0x00});
  ASSERT_TRUE(eventually([&] { return running(*device).light_restart; }));
  run(device->set_light_mode(LightMode::Music));
  EXPECT_FALSE(running(*device).light_restart);
  const auto lit_at = writes(0x56).size();
  // Twice the delay goes well past the moment when the cancelled restart would have fired.
  pass(2 * env_.timings.restart_delay, resting(*device));
  const auto after = writes(0x56);
  // Without a new report the loop below would pass without checking anything.
  ASSERT_GT(after.size(), lit_at);
  for (std::size_t i = lit_at; i < after.size(); ++i) {
    EXPECT_EQ(after[i].data[3], 0x0D) << "a Screen report after Music was chosen, at " << i;
  }
  run(device->destroy());
}

TEST_F(BleDevice, TurningTheLoopCheckOffEndsOnlyTheInitTaskAndOnRestartsEverything) {
  const auto device = ble_device();
  ASSERT_TRUE(lit(*device));
  run(device->set_loop_check_status(false));
  // Fields left out are false, so this also rules out the init task and both pending restarts.
  EXPECT_EQ(running(*device), (Running{.listener = true, .light = true}));
  // Without the loop check a vendor command schedules the init task's return.
  push({kOutputId, 0x66, 0x0F, 0x01, 0x00});
  ASSERT_TRUE(eventually([&] { return running(*device).init_restart; }));
  ASSERT_TRUE(drive_until(*device, [&] { return running(*device).init; }));

  // The start behind it replaces the listener, and the device announces
  // itself ready again.
  const auto before = bridge_.calls("ListenToReports").size();
  run(device->set_loop_check_status(true));
  // The report pushed next must reach the new listener, so wait until its stream is open and the
  // old one is gone.
  ASSERT_TRUE(eventually([&] {
    return bridge_.calls("ListenToReports").size() > before && bridge_.open_listeners() == 1;
  }));
  push({kOutputId, 0x77});
  ASSERT_TRUE(eventually([&] { return run(device->device_ready()); }));
  ASSERT_TRUE(drive_until(*device, [&] { return running(*device).light; }));
  push({kOutputId, 0x66, 0x0F, 0x01, 0x00});
  ASSERT_TRUE(eventually(
      [&] { return running(*device) == Running{.listener = true, .light_restart = true}; }));
  // With it the light comes back, the init task does not.
  ASSERT_TRUE(drive_until(*device, [&] { return running(*device).light; }));
  // Long enough for an init task to show itself if one had been scheduled.
  pass(2 * env_.timings.cycle_pause, resting(*device));
  EXPECT_EQ(running(*device), (Running{.listener = true, .light = true}));
  run(device->destroy());
}

TEST_F(BleDevice, DestroyStopsTheDeviceAndNamesItsId) {
  const auto device = ble_device();
  ASSERT_TRUE(lit(*device));
  // Capturing starts after the device is lit, since lighting it prints a detection line of its
  // own.
  testing::internal::CaptureStdout();
  run(device->destroy());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "💥 ID:Some(305) BLE HID Device is destroyed\n");
  EXPECT_EQ(running(*device), Running{});
  EXPECT_FALSE(run(device->device_ready()));
}

}  // namespace
}  // namespace qx_test
