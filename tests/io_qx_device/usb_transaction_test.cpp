/*
 * Checks the exchange of one query and its answer with a USB device, and the start-up built on it.
 * A transaction sends a feature report, waits, reads one back and strips the report id; start()
 * uses this to ask for the ID and then the light mode, and leaves a listener and a light task
 * running. The bridge records the calls and plays the device, while clock_ gives them exact times.
 * Where a light task is running, its frames land among the same recorded calls, so some tests
 * allow for them.
 */
#include <gmock/gmock.h>

#include "device_fixture.hpp"

namespace qx_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The checksum is the eighth byte, 0xFF - 0x8F = 0x70; the zero after it belongs to the frame as
// well.
const Bytes kIdFrame{0x8F, 0, 0, 0, 0, 0, 0, 0x70, 0};
const Bytes kModeFrame{0x87, 0, 0, 0, 0, 0, 0, 0x78, 0};

class UsbTransaction : public DeviceFixture {
 protected:
  std::vector<Bytes> sent() const {
    std::vector<Bytes> data;
    for (const auto& call : bridge_.calls("SendFeatureReport")) data.push_back(call.data);
    return data;
  }
};

struct ReplyCase {
  const char* name;
  std::optional<Bytes> reply;  // none: the call fails
  // None stands for a failed read and also for a reply without a single byte. A reply that holds
  // just the report id gives an answer that is present but empty.
  std::optional<Bytes> answer;
};

TEST_F(UsbTransaction, GivesTheReplyWithoutItsReportId) {
  Bytes long_reply(65);
  // Byte i has the value i, so the expected answer is 1 to 64, and a shift or a lost byte at
  // either end would show.
  for (std::size_t i = 0; i < long_reply.size(); ++i) long_reply[i] = static_cast<std::uint8_t>(i);
  const std::vector<ReplyCase> cases{
      {"a short answer", Bytes{kReportId, 0x8F, 0x31}, Bytes{0x8F, 0x31}},
      {"the report id alone", Bytes{kReportId}, Bytes{}},
      {"nothing at all", Bytes{}, std::nullopt},
      {"65 bytes", long_reply, Bytes(long_reply.begin() + 1, long_reply.end())},
      {"a failed read", std::nullopt, std::nullopt},
  };
  const auto device = usb_device();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge_.answer([&](const std::string&, const Bytes&) { return c.reply; });
    bridge_.clear_calls();
    const auto began = clock_.now();
    EXPECT_EQ(run_through(device->transact({0x8F}, 10, 10, 0)), c.answer);
    const auto calls = bridge_.calls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].method, "SendFeatureReport");
    EXPECT_EQ(calls[0].data, feature_report(kIdFrame));
    EXPECT_EQ(calls[0].session_id, "test-session");
    // The first 10 is the delay before the send and the second the delay before the read, which
    // therefore comes at 20 ms.
    EXPECT_EQ(calls[0].at, began + 10ms);
    EXPECT_EQ(calls[1].method, "GetFeatureReport");
    // The read hands over a report too, but without the bytes of the query.
    EXPECT_EQ(calls[1].data, feature_report({}));
    EXPECT_EQ(calls[1].at, began + 20ms);
  }
}

TEST_F(UsbTransaction, AFailedSendMakesNoReadAndPrintsTheStatus) {
  bridge_.fail("SendFeatureReport", grpc::Status(grpc::StatusCode::UNAVAILABLE, "device gone"));
  const auto device = usb_device();
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_through(device->transact({0x87}, 10, 10, 0)), std::nullopt);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("❌ HID GRPC Failed to Send Feature Report: status: 'The service is "
                        "currently unavailable', self: \"device gone\""));
  EXPECT_THAT(bridge_.calls("GetFeatureReport"), IsEmpty());
  // The failure set on the bridge still applies, and a plain send reports it as false.
  EXPECT_FALSE(run(device->send_frame({0x0E}, 0, 0)));
}

TEST_F(UsbTransaction, TheSentDataFollowsTheReportCountAlone) {
  struct LengthCase {
    // The count leaves out the report id. A count of 8 gives nine bytes and drops the frame's last
    // zero; a count of 6 gives seven bytes and cuts the frame off before its checksum.
    std::uint32_t report_count;
    Bytes data;
  };
  Bytes largest = feature_report(kIdFrame, 16383);
  const std::vector<LengthCase> cases{
      {64, feature_report(kIdFrame)},
      {8, {kReportId, 0x8F, 0, 0, 0, 0, 0, 0, 0x70}},
      {6, {kReportId, 0x8F, 0, 0, 0, 0, 0}},
      {16383, largest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report_count);
    // sent() returns all recorded calls, so those of the previous case have to go before the size
    // is checked.
    bridge_.clear_calls();
    const auto device = usb_device(c.report_count);
    EXPECT_TRUE(run(device->send_frame({0x8F}, 0, 0)));
    ASSERT_EQ(sent().size(), 1U);
    EXPECT_EQ(sent()[0], c.data);
  }
}

TEST_F(UsbTransaction, StartAsksForIdAndModeThenStreamsThatMode) {
  // 0x131 is the 305 expected below, and the mode byte 0x16 is read as Music.
  bridge_.answer(HidStandIn::device(0x131, 0x16));
  const auto device = usb_device();
  testing::internal::CaptureStdout();
  run_through(device->start());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "🚀 Detected USB HID Device; ID: Some(305), Light Mode: Music\n");
  const auto calls = bridge_.calls();
  // This is a lower bound, since the light task that start() leaves behind sends through the same
  // bridge.
  ASSERT_GE(calls.size(), 4U);
  EXPECT_EQ(calls[0].data, feature_report(kIdFrame));
  EXPECT_EQ(calls[1].method, "GetFeatureReport");
  EXPECT_EQ(calls[2].data, feature_report(kModeFrame));
  EXPECT_EQ(calls[3].method, "GetFeatureReport");
  EXPECT_EQ(calls[1].at - calls[0].at, 10ms);
  EXPECT_EQ(run(device->device_id()), 305U);
  EXPECT_EQ(light_mode_of(*device), LightMode::Music);
  ASSERT_TRUE(at_rest(1));
  clock_.advance(env_.timings.frame_pause);
  ASSERT_TRUE(eventually([&] { return !frames().empty(); }));
  EXPECT_EQ(frames().back().data[1], 0x0D);

  // A known ID is not asked for again; the light mode is.
  run(device->stop());
  // Both values differ from the first start: an ID that stays 305 shows that it was kept, and a
  // change to Screen shows that the mode was read anew.
  bridge_.answer(HidStandIn::device(999, 0x15));
  bridge_.clear_calls();
  run_through(device->start());
  // The frame the stop cut short may reach the bridge after the stop has
  // returned, since its request was on its way; nothing else may come first.
  auto after_restart = sent();
  // Index 1 is the command byte after the report id, and 0x0D marks a Music frame from before the
  // stop. The sizes are checked first so that no index runs past the end, and a lone old frame is
  // kept so that it fails the comparison below.
  const bool old_frame_first =
      after_restart.size() > 1 && after_restart[0].size() > 1 && after_restart[0][1] == 0x0D;
  if (old_frame_first) after_restart.erase(after_restart.begin());
  ASSERT_FALSE(after_restart.empty());
  EXPECT_EQ(after_restart.front(), feature_report(kModeFrame));
  EXPECT_EQ(run(device->device_id()), 305U);
  EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
  run(device->destroy());
}

TEST_F(UsbTransaction, ADeviceThatNeverAnswersGetsThreeIdQueriesAndNoLightTask) {
  // Four answer bytes are one short of an ID.
  bridge_.answer([](const std::string&, const Bytes&) {
    return Bytes{kReportId, 0x8F, 0x31, 0x01, 0x00};
  });
  const auto device = usb_device();
  testing::internal::CaptureStdout();
  const auto began = clock_.now();
  run_through(device->start());
  // Each try: the send and the read 10 ms after their delays, then the pause.
  EXPECT_EQ(clock_.now() - began, 3 * (20ms + env_.timings.id_retry_pause));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(sent(), std::vector<Bytes>(3, feature_report(kIdFrame)));
  EXPECT_EQ(run(device->device_id()), std::nullopt);
  EXPECT_EQ(run(device->running_tasks()), QxDevice::RunningTasks{.listener = true});
  // Neither a retry nor a light frame is still waiting on the clock.
  EXPECT_EQ(clock_.sleepers(), 0U);

  // The listener still runs: a Reset for the device takes the mode it was given.
  run(device->set_light_mode(LightMode::Screen));
  publish(kUsbKey, shared::VendorCommand::Reset);
  EXPECT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
  run(device->destroy());
}

TEST_F(UsbTransaction, AShortLightModeAnswerGivesOther) {
  bridge_.answer([](const std::string&, const Bytes& last) {
    // The reply echoes the command but lacks the mode byte. The ID query gets a full answer of
    // five bytes.
    if (last.size() > 1 && last[1] == 0x87) return Bytes{kReportId, 0x87};
    return Bytes{kReportId, 0x8F, 1, 0, 0, 0};
  });
  const auto device = usb_device();
  // Starting from Screen makes the change to Other visible, which shows that the query stores its
  // result as well as returning it.
  run(device->set_light_mode(LightMode::Screen));
  EXPECT_EQ(run_through(device->query_light_mode(), 1), LightMode::Other);
  EXPECT_EQ(light_mode_of(*device), LightMode::Other);
  run(device->destroy());
}

TEST_F(UsbTransaction, DestroyPrintsTheIdOrNone) {
  const auto device = usb_device();
  testing::internal::CaptureStdout();
  run(device->destroy());
  // A destroyed device can be started again. The first destroy comes before an ID is known and
  // prints None; the second prints the ID that this start has read.
  run_through(device->start());
  run(device->destroy());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "💥 ID:None USB HID Device is destroyed\n"
            "🚀 Detected USB HID Device; ID: Some(305), Light Mode: Screen\n"
            "💥 ID:Some(305) USB HID Device is destroyed\n");
  EXPECT_EQ(device->tasks().running(), 0U);
  EXPECT_EQ(clock_.sleepers(), 0U);
}

}  // namespace
}  // namespace qx_test
