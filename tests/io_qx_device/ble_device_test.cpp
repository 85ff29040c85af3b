#include <gmock/gmock.h>

#include "device_fixture.hpp"
#include "io_qx_device/codec.hpp"
#include "io_qx_device/qx_hid_ble.hpp"

namespace qx_test {
namespace {

using io_qx_device::QxHidBle;

constexpr char kBlePath[] = "ble-keyboard";
constexpr std::uint8_t kOutputId = 6;

// A BLE device over the fake bridge, with pauses short enough for tests and
// long enough that a loaded machine keeps their order.
class BleDevice : public DeviceFixture {
 protected:
  std::shared_ptr<QxHidBle> ble_device() {
    device_ops::DeviceInfo info;
    info.path = kBlePath;
    info.vendor_id = 0x1A2B;
    info.product_id = 0xB5;
    ondara_manager::OndaraReport output;
    output.set_report_id(kOutputId);
    output.set_report_count(20);
    output.set_report_type(ondara_manager::Output);
    info.reports = {output};
    auto env = env_;
    env.timings = timings_;
    return std::make_shared<QxHidBle>(std::move(info), env);
  }

  void push(Bytes report) { bridge_.push_report(kBlePath, std::move(report)); }
  void start(const QxHidBle& device) {
    const int before = bridge_.listen_calls();
    run(device.start());
    ASSERT_TRUE(eventually([&] { return bridge_.listen_calls() > before; }));
  }

  // The Writes whose data (after the report id) begins with `lead`.
  std::vector<ReportCall> writes(std::uint8_t lead) const {
    std::vector<ReportCall> found;
    for (auto& call : bridge_.calls("Write")) {
      if (call.data.size() > 1 && call.data[1] == lead) found.push_back(std::move(call));
    }
    return found;
  }
  QxHidBle::RunningTasks running(const QxHidBle& device) { return run(device.running_tasks()); }

  io_qx_device::DeviceTimings timings_{
      .frame_pause = 20ms, .restart_delay = 500ms, .ready_pause = 50ms, .cycle_pause = 300ms};
};

TEST_F(BleDevice, TheNewestOfAtMostSixteenQueuedRepliesAnswersAndTheQueueEmpties) {
  const auto device = ble_device();
  start(*device);
  for (std::uint8_t i = 0; i < 20; ++i) push({kOutputId, 0x55, i});
  ASSERT_TRUE(eventually([&] { return run(device->queued_replies()) == 16; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run(device->queued_replies()), 16U);
  const auto reply = run(device->transact({0x8F}, 0, 0, io_qx_device::kChecksumByte7));
  EXPECT_EQ(reply, Bytes{19});
  EXPECT_EQ(run(device->queued_replies()), 0U);
  EXPECT_EQ(run(device->transact({0x8F}, 0, 0, io_qx_device::kChecksumByte7)), std::nullopt);
  run(device->destroy());
}

TEST_F(BleDevice, AFailedWriteGivesNoReplyAndLeavesTheQueue) {
  const auto device = ble_device();
  start(*device);
  push({kOutputId, 0x55, 0x01});
  ASSERT_TRUE(eventually([&] { return run(device->queued_replies()) == 1; }));
  bridge_.fail_sends(true);
  EXPECT_EQ(run(device->transact({0x87}, 0, 10'000, io_qx_device::kChecksumByte7)), std::nullopt);
  EXPECT_EQ(run(device->queued_replies()), 1U);
  run(device->destroy());
}

TEST_F(BleDevice, AReportTooShortToSortIsPassedOverAndTheListenerReadsOn) {
  const auto device = ble_device();
  start(*device);
  push({});
  push({kOutputId});
  push({kOutputId, 0x77});
  ASSERT_TRUE(eventually([&] { return run(device->device_ready()); }));
  push({kOutputId, 0x55, 0x8F, 0x31, 0x01, 0x00, 0x00});
  EXPECT_TRUE(eventually([&] { return run(device->device_id()) == 305U; }));
  EXPECT_TRUE(running(*device).listener);
  push({kOutputId, 0x88});
  EXPECT_TRUE(eventually([&] { return !run(device->device_ready()); }));
  run(device->destroy());
}

TEST_F(BleDevice, StartingTheInitTaskAgainReplacesTheOneRunning) {
  const auto device = ble_device();
  start(*device);
  run(device->start_init_task());
  run(device->start_init_task());
  // A greeting that an aborted task had in flight may still land.
  std::this_thread::sleep_for(50ms);
  const auto since = Clock::now();
  ASSERT_TRUE(eventually([&] { return writes(0x77).size() >= 6; }));
  std::optional<Clock::time_point> previous;
  for (const auto& call : writes(0x77)) {
    if (call.at < since) continue;
    // One task writes its greeting once a cycle; a second one would write
    // between.
    if (previous) {
      EXPECT_GE(call.at - *previous, timings_.ready_pause + timings_.cycle_pause);
    }
    previous = call.at;
  }
  run(device->destroy());
}

TEST_F(BleDevice, ChoosingAModeCancelsTheLightRestartThatAVendorCommandScheduled) {
  const auto device = ble_device();
  start(*device);
  run(device->set_light_mode(LightMode::Screen));
  ASSERT_TRUE(eventually([&] { return !writes(0x56).empty(); }));
  push({kOutputId, 0x66, 0x0F, 0x01, 0x00});
  ASSERT_TRUE(eventually([&] { return running(*device).light_restart; }));
  run(device->set_light_mode(LightMode::Music));
  EXPECT_FALSE(running(*device).light_restart);
  const auto chosen = Clock::now();
  std::this_thread::sleep_for(timings_.restart_delay + 300ms);
  std::size_t after = 0;
  for (const auto& call : writes(0x56)) {
    if (call.at <= chosen + 50ms) continue;
    ++after;
    EXPECT_EQ(call.data[3], 0x0D) << "a Screen report after Music was chosen";
  }
  EXPECT_GT(after, 0U);
  run(device->destroy());
}

TEST_F(BleDevice, StopEndsEveryTaskAndPendingRestartAndTheDeviceFallsSilent) {
  const auto device = ble_device();
  start(*device);
  push({kOutputId, 0x77});
  ASSERT_TRUE(eventually([&] { return run(device->device_ready()); }));
  run(device->set_light_mode(LightMode::Screen));
  push({kOutputId, 0x66, 0x0F, 0x00, 0x00});
  ASSERT_TRUE(eventually([&] {
    const auto tasks = running(*device);
    return tasks.init_restart && tasks.light_restart;
  }));
  run(device->stop());
  EXPECT_EQ(running(*device), QxHidBle::RunningTasks{});
  EXPECT_FALSE(run(device->device_ready()));
  std::this_thread::sleep_for(50ms);
  const auto stopped = bridge_.calls("Write").size();
  std::this_thread::sleep_for(timings_.restart_delay + timings_.cycle_pause + 200ms);
  EXPECT_EQ(bridge_.calls("Write").size(), stopped);
  EXPECT_EQ(running(*device), QxHidBle::RunningTasks{});
}

TEST_F(BleDevice, TurningTheLoopCheckOffEndsOnlyTheInitTaskAndOnRestartsEverything) {
  const auto device = ble_device();
  start(*device);
  run(device->set_light_mode(LightMode::Screen));
  run(device->set_loop_check_status(false));
  EXPECT_EQ(running(*device), (QxHidBle::RunningTasks{.listener = true, .light = true}));
  push({kOutputId, 0x55, 0x01});
  EXPECT_TRUE(eventually([&] { return run(device->queued_replies()) == 1; }));
  // Without the loop check a vendor command schedules the init task's return.
  push({kOutputId, 0x66, 0x0F, 0x01, 0x00});
  EXPECT_TRUE(eventually([&] { return running(*device).init; }));

  const int listened = bridge_.listen_calls();
  run(device->set_loop_check_status(true));
  // The start behind it replaced the listener: the old stream must be gone
  // before a report is queued, or it could take the report with it.
  ASSERT_TRUE(eventually(
      [&] { return bridge_.listen_calls() > listened && bridge_.open_listeners() == 1; }));
  push({kOutputId, 0x66, 0x0F, 0x01, 0x00});
  ASSERT_TRUE(eventually([&] { return running(*device).light_restart; }));
  EXPECT_EQ(running(*device), (QxHidBle::RunningTasks{.listener = true, .light_restart = true}));
  // With it the light comes back, the init task does not.
  EXPECT_TRUE(eventually([&] { return running(*device).light; }));
  std::this_thread::sleep_for(timings_.restart_delay);
  EXPECT_FALSE(running(*device).init);
  run(device->destroy());
}

TEST_F(BleDevice, DestroyStopsTheDeviceAndNamesItsId) {
  const auto device = ble_device();
  start(*device);
  push({kOutputId, 0x77});
  push({kOutputId, 0x55, 0x8F, 0x31, 0x01, 0x00, 0x00});
  ASSERT_TRUE(eventually([&] { return run(device->device_id()) == 305U; }));
  testing::internal::CaptureStdout();
  run(device->destroy());
  // The init task may still print its detection line as the capture begins.
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::EndsWith("💥 ID:Some(305) BLE HID Device is destroyed\n"));
  EXPECT_EQ(running(*device), QxHidBle::RunningTasks{});
}

}  // namespace
}  // namespace qx_test
