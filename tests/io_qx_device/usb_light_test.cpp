/*
 * Checks the light task that set_light_mode starts, through the time and data of the frames it
 * sends. Tests write the shared colour or levels and wait for a frame that carries them. Pacing
 * also serves to count tasks: two of them sending side by side would leave gaps shorter than the
 * frame pause. Times are taken before the step under test, so that older frames cannot satisfy a
 * check.
 */
#include <gmock/gmock.h>

#include <future>

#include "device_fixture.hpp"

namespace qx_test {
namespace {

class UsbLight : public DeviceFixture {
 protected:
  void set_colour(Bytes colour) {
    // The closure holds its own copy of the colour and lives until run returns, so the coroutine
    // can read it after waiting for the write lock.
    run([this, colour]() -> runtime::Task<void> {
      auto guard = co_await env_.screen_color->write();
      *guard = colour;
    }());
  }
  void set_levels(std::vector<float> levels) {
    run([this, levels]() -> runtime::Task<void> {
      auto guard = co_await env_.rhythm_data->write();
      *guard = levels;
    }());
  }
  // Waits for a frame sent after `since` that equals `data`.
  bool sends_after(Clock::time_point since, const Bytes& data) const {
    return eventually([&] {
      for (const auto& frame : frames()) {
        if (frame.at > since && frame.data == data) return true;
      }
      return false;
    });
  }
  // Every two frames from `since` on lie at least the frame pause apart.
  void expect_paced(Clock::time_point since) const {
    std::vector<Clock::time_point> times;
    for (const auto& frame : frames()) {
      if (frame.at > since) times.push_back(frame.at);
    }
    // Fewer than two frames leave nothing to compare and the check passes, so callers first wait
    // until frames have arrived.
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_GE(times[i] - times[i - 1], env_.timings.frame_pause) << "frame " << i;
    }
  }
};

TEST_F(UsbLight, ScreenFramesCarryTheLatestColour) {
  const auto device = usb_device();
  const auto began = Clock::now();
  run(device->set_light_mode(LightMode::Screen));
  // No colour has been written yet, so the three colour bytes are zero. The eighth byte is 0xFF
  // less the low byte of the sum before it: 0xFF - 0x0E = 0xF1.
  EXPECT_TRUE(sends_after(began, feature_report({0x0E, 0, 0, 0, 0, 0, 0, 0xF1, 0})));
  const auto coloured = Clock::now();
  set_colour({0x10, 0x20, 0x30});
  // The sum 0x0E + 0x10 + 0x20 + 0x30 is 0x6E, and 0xFF - 0x6E = 0x91.
  EXPECT_TRUE(sends_after(coloured, feature_report({0x0E, 0x10, 0x20, 0x30, 0, 0, 0, 0x91, 0})));
  set_colour({0xFF, 0xFF, 0xFF});
  // Here the sum overflows a byte: 0x0E + 3 * 0xFF = 0x30B. Only 0x0B counts, which gives 0xF4.
  EXPECT_TRUE(
      sends_after(Clock::now(), feature_report({0x0E, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xF4, 0})));
  expect_paced(began);
  // The task pauses before its first frame too, not just between frames.
  EXPECT_GE(*first_frame_after(began) - began, env_.timings.frame_pause);
  run(device->destroy());
}

TEST_F(UsbLight, MusicFramesCarryOneByteALevelAfterTheChecksum) {
  const auto device = usb_device();
  const auto began = Clock::now();
  run(device->set_light_mode(LightMode::Music));
  EXPECT_TRUE(sends_after(began, feature_report({0x0D, 0, 0, 0, 0, 0, 0, 0xF2, 0})));
  std::vector<float> levels;
  // The checksum covers the command and the six zeros alone, so it stays 0xF2 whatever levels
  // follow it.
  Bytes frame{0x0D, 0, 0, 0, 0, 0, 0, 0xF2};
  for (int i = 0; i < 22; ++i) {
    // The fraction of 0.75 tells truncation from rounding: 3.75 must be sent as 3, not 4.
    levels.push_back(static_cast<float>(i % 7) + 0.75F);
    frame.push_back(static_cast<std::uint8_t>(i % 7));
  }
  const auto leveled = Clock::now();
  set_levels(levels);
  EXPECT_TRUE(sends_after(leveled, feature_report(frame)));
  expect_paced(began);
  run(device->destroy());
}

TEST_F(UsbLight, AnOlderSystemGetsNoFramesAndKeepsTheMode) {
  // For both classes the mode is stored although no light task runs, so the mode alone does not
  // show whether frames flow.
  for (const std::uint8_t os_class : {1, 3}) {
    SCOPED_TRACE(static_cast<int>(os_class));
    run([this, os_class]() -> runtime::Task<void> {
      auto guard = co_await env_.os_version_class->write();
      *guard = os_class;
    }());
    const auto device = usb_device();
    run(device->set_light_mode(LightMode::Screen));
    EXPECT_TRUE(stays_dark(200ms));
    EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
    EXPECT_FALSE(run(device->running_tasks()).light);
    run(device->destroy());
  }
}

TEST_F(UsbLight, SettingAModeReplacesTheLightTaskAndOtherEndsIt) {
  const auto device = usb_device();
  run(device->set_light_mode(LightMode::Screen));
  ASSERT_TRUE(streams_after(Clock::now()));

  // The new task pauses before its first frame; the old one sends no more.
  const auto switched = Clock::now();
  run(device->set_light_mode(LightMode::Music));
  ASSERT_TRUE(streams_after(switched));
  std::optional<Clock::time_point> first_music;
  for (const auto& frame : frames()) {
    // The command sits at index 1, behind the report id. A last Screen frame may still land after
    // the switch, but none may follow the first Music frame.
    if (frame.at > switched && frame.data[1] == 0x0D && !first_music) first_music = frame.at;
    if (first_music && frame.at > *first_music) {
      EXPECT_EQ(frame.data[1], 0x0D);
    }
  }
  ASSERT_TRUE(first_music.has_value());
  EXPECT_GE(*first_music - switched, env_.timings.frame_pause);

  // Setting the same mode again must also replace the task. The sleep lets a frame already on its
  // way land before pacing is measured.
  run(device->set_light_mode(LightMode::Music));
  std::this_thread::sleep_for(50ms);
  const auto again = Clock::now();
  ASSERT_TRUE(eventually([&] { return frames_after(again) >= 4; }));
  expect_paced(again);

  run(device->set_light_mode(LightMode::Other));
  EXPECT_EQ(light_mode_of(*device), LightMode::Other);
  EXPECT_EQ(run(device->running_tasks()), QxDevice::RunningTasks{});
  EXPECT_TRUE(stays_dark());
  run(device->destroy());
}

TEST_F(UsbLight, ConcurrentModeChangesLeaveOneLightTask) {
  const auto device = usb_device();
  std::vector<std::future<void>> calls;
  // Four threads set modes at once, so which mode wins is open; the test asks only for a single
  // surviving task.
  for (int i = 0; i < 4; ++i) {
    const auto mode = i % 2 == 0 ? LightMode::Screen : LightMode::Music;
    calls.push_back(
        std::async(std::launch::async, [&, mode] { run(device->set_light_mode(mode)); }));
  }
  for (auto& call : calls) call.get();
  // Frames that the aborted tasks had on the wire have landed by then.
  std::this_thread::sleep_for(50ms);
  const auto settled = Clock::now();
  // Eight frames give at least seven gaps, enough for a second task to show itself by a short one.
  ASSERT_TRUE(eventually([&] { return frames_after(settled) >= 8; }));
  expect_paced(settled);
  run(device->destroy());
}

}  // namespace
}  // namespace qx_test
