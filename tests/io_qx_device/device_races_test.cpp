#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "ble_fixture.hpp"
#include "dongle_fixture.hpp"

namespace qx_test {
namespace {

using shared::VendorCommand;

// One device of a kind, seen through what the tables below need of it.
struct Subject {
  std::shared_ptr<device_ops::QxDeviceOps> device;
  const io_qx_device::TaskGroup* tasks = nullptr;
  std::function<runtime::Task<void>(VendorCommand)> vendor_command;
  // Whether the light task runs, and whether its restart is pending.
  std::function<runtime::Task<std::pair<bool, bool>>()> light;
  // The mode that the next light restart of the device would bring back.
  std::function<runtime::Task<LightMode>()> mode;
  // The light mode of a report call, when it is one of the device's frames.
  std::function<std::optional<LightMode>(const ReportCall&)> frame;
};

std::optional<LightMode> frame_mode(std::uint8_t lead) {
  if (lead == 0x0E) return LightMode::Screen;
  if (lead == 0x0D) return LightMode::Music;
  return std::nullopt;
}

// A USB or receiver frame: a feature report led by 0x0E or 0x0D.
std::optional<LightMode> feature_frame(const ReportCall& call) {
  if (call.method != "SendFeatureReport" || call.data.size() < 2) return std::nullopt;
  return frame_mode(call.data[1]);
}

// A BLE light report: a Write of the light prefix, then 0x0E or 0x0D.
std::optional<LightMode> ble_frame(const ReportCall& call) {
  if (call.method != "Write" || call.data.size() < 4) return std::nullopt;
  if (call.data[1] != 0x56 || call.data[2] != 0x0C) return std::nullopt;
  return frame_mode(call.data[3]);
}

// `device` as a Subject; `restart_of` picks its light restart out of its
// running tasks.
template <class Device, class RestartOf>
Subject subject_of(std::shared_ptr<Device> device, RestartOf restart_of,
                   std::function<runtime::Task<LightMode>()> mode,
                   std::optional<LightMode> (*frame)(const ReportCall&)) {
  return Subject{
      .device = device,
      .tasks = &device->tasks(),
      .vendor_command = [device](VendorCommand c) { return device->on_vendor_command(c); },
      .light = [device, restart_of]() -> runtime::Task<std::pair<bool, bool>> {
        const auto tasks = co_await device->running_tasks();
        co_return std::pair(tasks.light, restart_of(tasks));
      },
      .mode = std::move(mode),
      .frame = frame,
  };
}

// The three kinds over one bridge stand-in, with the receiver simulated and
// the BLE device's queries answered.
class DeviceKinds : public DongleFixture {
 public:
  void SetUp() override {
    DongleFixture::SetUp();
    answer_ble_queries(bridge_, answering_);
  }

  Subject usb() {
    auto device = usb_device();
    return subject_of(
        device, [](const QxDevice::RunningTasks& tasks) { return tasks.restart; },
        [device] { return device->light_mode(); }, feature_frame);
  }
  Subject receiver() {
    auto device = dongle();
    return subject_of(
        device, [](const QxDongle::RunningTasks& tasks) { return tasks.light_restart; },
        [device]() -> runtime::Task<LightMode> {
          co_return (co_await device->slot_light_modes())[0];
        },
        feature_frame);
  }
  Subject ble() {
    auto device = ble_device(*this);
    return subject_of(
        device, [](const QxHidBle::RunningTasks& tasks) { return tasks.light_restart; },
        [device] { return device->light_mode(); }, ble_frame);
  }
  Subject make(const std::string& kind) {
    if (kind == "Usb") return usb();
    if (kind == "Receiver") return receiver();
    return ble();
  }

  // The light modes of the subject's frames sent after the first `skip`
  // report calls.
  std::vector<LightMode> frames_after(const Subject& subject, std::size_t skip) const {
    std::vector<LightMode> modes;
    const auto calls = bridge_.calls();
    for (std::size_t i = skip; i < calls.size(); ++i) {
      if (const auto mode = subject.frame(calls[i])) modes.push_back(*mode);
    }
    return modes;
  }

  std::atomic<bool> answering_{true};
};

class PauseRacingAModeChange : public DeviceKinds,
                               public ::testing::WithParamInterface<std::string> {};

// A vendor pause and a mode change that race end as one of them, never as
// both: a light task running beside a pending restart would light the
// pause, and the restart would then bring back a mode other than the one
// set. The clock stands still meanwhile, so no restart fires during the look.
TEST_P(PauseRacingAModeChange, EndsAsOneOfThem) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const auto subject = make(GetParam());
    run(subject.device->set_light_mode(LightMode::Music));
    ASSERT_TRUE(at_rest(1));
    // Both set off together; one of them waits a little: jitter, so that
    // each falls at every point of the other.
    const auto jitter = std::chrono::microseconds(5 * ((round / 2) % 20));
    std::atomic<bool> go{false};
    const auto after = [&](std::chrono::microseconds wait, auto step) {
      return std::async(std::launch::async, [&go, wait, step] {
        while (!go) std::this_thread::yield();
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        step();
      });
    };
    auto mode_change = after(round % 2 == 0 ? jitter : 0us,
                             [&] { run(subject.device->set_light_mode(LightMode::Screen)); });
    auto pause = after(round % 2 == 1 ? jitter : 0us,
                       [&] { run(subject.vendor_command(VendorCommand::Stop)); });
    go = true;
    mode_change.get();
    pause.get();
    const auto [light, restart] = run(subject.light());
    EXPECT_NE(light, restart) << "light " << light << ", restart " << restart;
    EXPECT_EQ(run(subject.mode()), LightMode::Screen);

    // Whichever came last, the light streams the mode that was set.
    const auto skip = bridge_.calls().size();
    ASSERT_TRUE(settle_until([&] { return frames_after(subject, skip).size() >= 2; }));
    EXPECT_THAT(frames_after(subject, skip), testing::Each(LightMode::Screen));
    run(subject.device->destroy());
    EXPECT_EQ(subject.tasks->running(), 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PauseRacingAModeChange, ::testing::Values("Usb", "Receiver", "Ble"),
                         [](const auto& info) { return info.param; });

// A device brought into a state with tasks in flight, each at rest on the
// clock, so that no report is on its way when the stop comes.
class StopWithTasksInFlight : public DeviceKinds,
                              public ::testing::WithParamInterface<std::string> {
 public:
  // True once every task sleeping on the clock rests, `sleepers` of them.
  bool rest(std::size_t sleepers) {
    return settle_until([&] { return at_rest_now(sleepers); });
  }
  // The state named by the test's parameter, for the kind it begins with.
  void bring(const Subject& subject) {
    const auto& state = GetParam();
    if (state.starts_with("Usb")) {
      const auto usb = std::static_pointer_cast<QxDevice>(subject.device);
      run(usb->start_listener());
      run(usb->set_light_mode(LightMode::Music));
      if (state == "UsbListenerAndRestart") run(subject.vendor_command(VendorCommand::Stop));
      ASSERT_TRUE(rest(1));
      return;
    }
    if (state.starts_with("Receiver")) {
      run(subject.device->start());
      ASSERT_TRUE(settle_until([&] { return run(subject.light()).first && at_rest_now(2); }));
      if (state == "ReceiverMonitorAndLight") return;
      run(subject.vendor_command(VendorCommand::Stop));
      if (state == "ReceiverLightAndMonitorRestart") {
        run(subject.device->set_light_mode(LightMode::Screen));
      }
      ASSERT_TRUE(rest(2));
      return;
    }
    const auto ble = std::static_pointer_cast<QxHidBle>(subject.device);
    ASSERT_TRUE(light_ble(*this, *ble));
    if (state == "BleRestarts") run(subject.vendor_command(VendorCommand::Stop));
    ASSERT_TRUE(rest(2));
  }
};

// After stop nothing is sent, however long the clock runs: no task of the
// device is left, not even one that a task in flight spawned as it ended.
TEST_P(StopWithTasksInFlight, LeavesNothingThatSends) {
  const auto& state = GetParam();
  const auto kind = state.starts_with("Usb")   ? "Usb"
                    : state.starts_with("Ble") ? "Ble"
                                               : "Receiver";
  const auto subject = make(kind);
  bring(subject);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(subject.tasks->running(), 2U);
  run(subject.device->stop());
  EXPECT_EQ(subject.tasks->running(), 0U);
  EXPECT_EQ(clock_.sleepers(), 0U);
  const auto calls = bridge_.calls().size();
  pass_idle(1h);
  EXPECT_EQ(bridge_.calls().size(), calls);
  run(subject.device->destroy());
}

INSTANTIATE_TEST_SUITE_P(States, StopWithTasksInFlight,
                         ::testing::Values("UsbListenerAndLight", "UsbListenerAndRestart",
                                           "ReceiverMonitorAndLight", "ReceiverRestarts",
                                           "ReceiverLightAndMonitorRestart", "BleInitAndLight",
                                           "BleRestarts"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qx_test
