/*
 * Streams light frames from a USB device against a clock that the tests move by hand, and checks
 * their bytes and their times. next_frame() lets one pause pass and returns the frame that
 * follows, so a test can change the colour or the levels between two calls and look for the effect
 * in the next frame. The later tests count tasks and frames across mode changes, where a light
 * task left over from an earlier mode would show as an extra frame.
 */
#include <gmock/gmock.h>

#include <future>

#include "device_fixture.hpp"

namespace qx_test {
namespace {

class UsbLight : public DeviceFixture {
 protected:
  // Lets the light task's next frame pause pass; the frame it then sends.
  ReportCall next_frame() {
    const auto before = frames().size();
    // The clock may move only once the light task is asleep. If it moved earlier, the pause would
    // be counted from the later time and no frame would follow.
    EXPECT_TRUE(at_rest(1));
    clock_.advance(env_.timings.frame_pause);
    EXPECT_TRUE(at_rest(1));
    const auto now = frames();
    EXPECT_EQ(now.size(), before + 1);
    // A failed EXPECT does not leave the function, so this point is reached even without frames,
    // and back() on an empty vector is undefined.
    return now.empty() ? ReportCall{} : now.back();
  }
};

TEST_F(UsbLight, ScreenFramesCarryTheLatestColourOneFramePauseApart) {
  const auto device = usb_device();
  const auto began = clock_.now();
  run(device->set_light_mode(LightMode::Screen));
  auto frame = next_frame();
  EXPECT_EQ(frame.data, feature_report({0x0E, 0, 0, 0, 0, 0, 0, 0xF1, 0}));
  EXPECT_EQ(frame.at, began + env_.timings.frame_pause);
  set_colour({0x10, 0x20, 0x30});
  frame = next_frame();
  // The eighth byte is 0xFF minus the low byte of the sum before it: 0x0E + 0x10 + 0x20 + 0x30 =
  // 0x6E gives 0x91.
  EXPECT_EQ(frame.data, feature_report({0x0E, 0x10, 0x20, 0x30, 0, 0, 0, 0x91, 0}));
  EXPECT_EQ(frame.at, began + 2 * env_.timings.frame_pause);
  set_colour({0xFF, 0xFF, 0xFF});
  // Here the sum overflows a byte: 0x0E + 3 * 0xFF = 0x30B, of which 0x0B is kept, and 0xFF - 0x0B
  // = 0xF4.
  EXPECT_EQ(next_frame().data, feature_report({0x0E, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xF4, 0}));
  run(device->destroy());
}

TEST_F(UsbLight, MusicFramesCarryOneByteALevelAfterTheChecksum) {
  const auto device = usb_device();
  run(device->set_light_mode(LightMode::Music));
  EXPECT_EQ(next_frame().data, feature_report({0x0D, 0, 0, 0, 0, 0, 0, 0xF2, 0}));
  std::vector<float> levels;
  Bytes frame{0x0D, 0, 0, 0, 0, 0, 0, 0xF2};
  for (int i = 0; i < 22; ++i) {
    // The fraction tells cutting off from rounding: 6.75 must become 6, not 7.
    levels.push_back(static_cast<float>(i % 7) + 0.75F);
    frame.push_back(static_cast<std::uint8_t>(i % 7));
  }
  set_levels(levels);
  EXPECT_EQ(next_frame().data, feature_report(frame));
  run(device->destroy());
}

TEST_F(UsbLight, AnOlderSystemGetsNoFramesAndKeepsTheMode) {
  for (const std::uint8_t os_class : {1, 3}) {
    SCOPED_TRACE(static_cast<int>(os_class));
    set_os_class(os_class);
    const auto device = usb_device();
    run(device->set_light_mode(LightMode::Screen));
    // The light task ends by itself, before its first pause.
    ASSERT_TRUE(eventually([&] { return !run(device->running_tasks()).light; }));
    pass_idle(1h);
    EXPECT_THAT(frames(), testing::IsEmpty());
    EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
    run(device->destroy());
  }
}

TEST_F(UsbLight, SettingAModeReplacesTheLightTaskAndOtherEndsIt) {
  const auto device = usb_device();
  run(device->set_light_mode(LightMode::Screen));
  EXPECT_EQ(next_frame().data[1], 0x0E);

  // The old task sends no more; the new one pauses before its first frame.
  const auto switched = clock_.now();
  run(device->set_light_mode(LightMode::Music));
  ASSERT_TRUE(at_rest(1));
  // The deadline alone would fit the old task too; together with at_rest(1) it shows that a single
  // sleeper is left, with a full pause ahead.
  EXPECT_EQ(clock_.next_deadline(), switched + env_.timings.frame_pause);
  EXPECT_EQ(next_frame().data[1], 0x0D);
  run(device->set_light_mode(LightMode::Music));
  ASSERT_TRUE(at_rest(1));
  EXPECT_EQ(clock_.next_deadline(), clock_.now() + env_.timings.frame_pause);

  run(device->set_light_mode(LightMode::Other));
  EXPECT_EQ(light_mode_of(*device), LightMode::Other);
  EXPECT_EQ(run(device->running_tasks()), QxDevice::RunningTasks{});
  const auto sent = frames().size();
  pass_idle(1h);
  EXPECT_EQ(frames().size(), sent);
  run(device->destroy());
}

TEST_F(UsbLight, ConcurrentModeChangesLeaveOneLightTask) {
  const auto device = usb_device();
  std::vector<std::future<void>> calls;
  for (int i = 0; i < 4; ++i) {
    const auto mode = i % 2 == 0 ? LightMode::Screen : LightMode::Music;
    // The mode is captured by value because the loop variable ends with its iteration while the
    // thread may still be running.
    calls.push_back(
        std::async(std::launch::async, [&, mode] { run(device->set_light_mode(mode)); }));
  }
  for (auto& call : calls) call.get();
  EXPECT_TRUE(run(device->running_tasks()).light);
  // One task sleeps, and one frame follows its pause.
  next_frame();
  // next_frame() expects the count to rise by exactly one, so a second light task would fail here.
  // Which mode won is left open.
  next_frame();
  run(device->destroy());
}

}  // namespace
}  // namespace qx_test
