// The HID bridge or a device going away while the manager talks to it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "fault_fixture.hpp"

namespace fault_e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKeyboardPath =
    R"(\\?\hid#vid_1a2b&pid_00c5&mi_02#sim&keyboard#{4d1e55b2-f16f-11cf-88cb-001111000030})";
const std::string kKbdPath =
    R"(\\?\hid#vid_1a2b&pid_00c5&mi_02#sim&kbd#{4d1e55b2-f16f-11cf-88cb-001111000030})";
const std::string kNotFound =
    "❌ HID GRPC Failed to Send Feature Report: status: 'Some requested "
    "entity was not found'";

class BridgeFaults : public FaultEndToEnd {};

TEST_F(BridgeFaults, BridgeKilledMidStreamLeavesTheManagerServingAndARestartedBridgeIsFollowed) {
  store_default_filters();
  auto manager_process = start_manager();
  auto& manager = *manager_process;
  ASSERT_TRUE(printed(manager, kKeyboardLine)) << manager.out() << manager.err();
  ASSERT_TRUE(printed(manager, kMouseLine)) << manager.out();
  ASSERT_TRUE(eventually([&] { return frames_of("keyboard") > 10; }));
  const auto bridge = launched(manager.out(), "hidbridge_host.exe").at(0);

  ::kill(static_cast<pid_t>(bridge), SIGKILL);
  ASSERT_TRUE(printed(manager, kMonitoringStopped)) << manager.out();
  // The light tasks go on and say what fails.
  EXPECT_TRUE(eventually([&] { return occurrences(manager.out(), kSendFailed) > 10; }));
  EXPECT_FALSE(manager.wait(0ms).has_value()) << manager.err();
  EXPECT_THAT(manager.out(), Not(HasSubstr("💥")));

  // The dead bridge stays recorded until it is stopped; a new one is then
  // started, and new filters open monitoring on it through the old client.
  const auto lines =
      run_client(manager, {"calls", "service", "start", "4", "service", "stop",
                           std::to_string(bridge), "service", "start", "4", "filters"});
  ASSERT_EQ(lines.size(), 4u) << manager.out();
  EXPECT_EQ(lines[0], fmt::format("reply 1 {} Service CommonHid is already running.", bridge));
  EXPECT_EQ(lines[1],
            fmt::format("reply 1 {} Service with PID {} stopped successfully.", bridge, bridge));
  EXPECT_THAT(lines[2], HasSubstr(" Service CommonHid started successfully."));
  EXPECT_EQ(lines[3], "reply 1 OK");

  // The old objects are destroyed, the devices arrive again and start once
  // the client's session has gone.
  EXPECT_TRUE(eventually([&] { return occurrences(manager.out(), kKeyboardLine + "\n") == 2; }))
      << manager.out();
  EXPECT_THAT(manager.out(), HasSubstr("💥 ID:Some(305) USB HID Device is destroyed\n"));
  const auto frames = frames_of("keyboard");
  EXPECT_TRUE(eventually([&] { return frames_of("keyboard") > frames + 10; }));
  EXPECT_EQ(occurrences(manager.out(), kMonitoringStopped), 1u);
  stop(manager);
}

TEST_F(BridgeFaults, BridgeKilledMidTransactionCostsTheArrivingDeviceOnly) {
  store_default_filters();
  auto manager_process = start_manager("device kbd keyboard reply_delay_ms=5000\n");
  auto& manager = *manager_process;
  // The bridge has the ID query's SendFeatureReport and holds its answer.
  ASSERT_TRUE(eventually([&] { return frames_of("kbd") == 1; })) << manager.out();
  ::kill(static_cast<pid_t>(launched(manager.out(), "hidbridge_host.exe").at(0)), SIGKILL);

  // Three tries, none answered: the device is not registered, and the
  // monitoring task then sees the stream gone.
  ASSERT_TRUE(printed(manager, kMonitoringStopped)) << manager.out();
  const auto out = manager.out();
  EXPECT_EQ(occurrences(out, kSendFailed), 3u) << out;
  EXPECT_THAT(out, Not(HasSubstr("Failed to Get Feature Report")));
  EXPECT_THAT(out, Not(HasSubstr("🚀 Detected USB HID Device")));
  EXPECT_THAT(run_client(manager, {"calls", "light", kKbdPath, "0"}),
              ElementsAre("reply 0 Device not found."));
  stop(manager);
}

TEST_F(BridgeFaults, DeviceRemovedMidFrameIsDestroyedAndGetsNoFurtherFrames) {
  store_default_filters();
  auto manager_process = start_manager(
      "device kbd keyboard reply_delay_ms=200\ndevice mouse mouse\n"
      "item 0 client_info\nitem 0 arrivals\nitem 2500 events 2:kbd\n");
  auto& manager = *manager_process;
  ASSERT_TRUE(printed(manager, kKeyboardLine)) << manager.out() << manager.err();
  ASSERT_TRUE(printed(manager, "💥 ID:Some(305) USB HID Device is destroyed")) << manager.out();
  // A frame on its way when the device went answers NOT_FOUND; nothing else
  // fails, and the mouse streams on while the keyboard gets nothing more.
  EXPECT_EQ(occurrences(manager.out(), kSendFailed), occurrences(manager.out(), kNotFound));
  const auto kbd = frames_of("kbd");
  const auto mouse = frames_of("mouse");
  EXPECT_TRUE(eventually([&] { return frames_of("mouse") > mouse + 25; }));
  EXPECT_EQ(frames_of("kbd"), kbd);
  EXPECT_THAT(run_client(manager, {"calls", "light", kKbdPath, "0"}),
              ElementsAre("reply 0 Device not found."));
  EXPECT_TRUE(eventually([&] { return occurrences(manager.out(), kMouseLine + "\n") == 2; }));
  stop(manager);
}

TEST_F(BridgeFaults, DeviceRemovedMidTransactionIsNotRegistered) {
  store_default_filters();
  auto manager_process = start_manager(
      "device kbd keyboard reply_delay_ms=1500\ndevice mouse mouse\n"
      "item 0 client_info\nitem 0 arrivals\nitem 700 events 2:kbd\n");
  auto& manager = *manager_process;
  // The keyboard's queries hold up the mouse behind it in the same list.
  ASSERT_TRUE(printed(manager, kMouseLine)) << manager.out() << manager.err();
  const auto out = manager.out();
  EXPECT_EQ(occurrences(out, kNotFound), 3u) << out;
  EXPECT_EQ(occurrences(out, kSendFailed), 3u) << out;
  EXPECT_THAT(out, Not(HasSubstr(kKeyboardLine)));
  EXPECT_THAT(out, Not(HasSubstr("💥")));
  EXPECT_THAT(run_client(manager, {"calls", "light", kKbdPath, "0"}),
              ElementsAre("reply 0 Device not found."));
  stop(manager);
}

}  // namespace
}  // namespace fault_e2e
