/*
 * Checks the request and reply exchange of the USB device against a bridge that records each call
 * and answers as told. A transaction is one SendFeatureReport followed by one GetFeatureReport,
 * and a failed send ends it before the read. On top of that, start asks for the ID, then for the
 * light mode, and then streams that mode. Tests clear the recorded calls before the step they
 * examine, so that positions in the list have a fixed meaning.
 */
#include <gmock/gmock.h>

#include "device_fixture.hpp"

namespace qx_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The eighth byte completes the sum to 0xFF: 0x8F + 0x70 here, and 0x87 + 0x78 in the mode frame.
const Bytes kIdFrame{0x8F, 0, 0, 0, 0, 0, 0, 0x70, 0};
const Bytes kModeFrame{0x87, 0, 0, 0, 0, 0, 0, 0x78, 0};

class UsbTransaction : public DeviceFixture {
 protected:
  // Keeps the data of the send calls in the order they were made, with the reads left out.
  std::vector<Bytes> sent() const {
    std::vector<Bytes> data;
    for (const auto& call : bridge_.calls("SendFeatureReport")) data.push_back(call.data);
    return data;
  }
};

// An empty answer and no answer differ: a reply holding just the report id gives empty bytes,
// while a reply of no bytes gives none, as a failed read does.
struct ReplyCase {
  const char* name;
  std::optional<Bytes> reply;  // none: the call fails
  std::optional<Bytes> answer;
};

TEST_F(UsbTransaction, GivesTheReplyWithoutItsReportId) {
  // Each byte holds its own index, so a reply cut at the wrong end or by the wrong amount would
  // show. 65 bytes must come back as the 64 from index 1 on.
  Bytes long_reply(65);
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
    bridge_.set_answer([&](const std::string&, const Bytes&) { return c.reply; });
    bridge_.clear_calls();
    EXPECT_EQ(run(device->transact({0x8F}, 10, 10, 0)), c.answer);
    const auto calls = bridge_.calls();
    // Exactly two calls, even when the read fails: transact does not retry by itself.
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].method, "SendFeatureReport");
    EXPECT_EQ(calls[0].data, feature_report(kIdFrame));
    EXPECT_EQ(calls[0].session_id, "test-session");
    EXPECT_EQ(calls[1].method, "GetFeatureReport");
    EXPECT_EQ(calls[1].data, feature_report({}));
  }
}

TEST_F(UsbTransaction, AFailedSendMakesNoReadAndPrintsTheStatus) {
  bridge_.fail_sends(true);
  const auto device = usb_device();
  testing::internal::CaptureStdout();
  EXPECT_EQ(run(device->transact({0x87}, 10, 10, 0)), std::nullopt);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("❌ HID GRPC Failed to Send Feature Report: status: 'The service is "
                        "currently unavailable', self: \"device gone\""));
  EXPECT_THAT(bridge_.calls("GetFeatureReport"), IsEmpty());
  // send_frame reports the failure as false, where transact gives no value.
  EXPECT_FALSE(run(device->send_frame({0x0E}, 0, 0)));
}

TEST_F(UsbTransaction, TheSentDataFollowsTheReportCountAlone) {
  struct LengthCase {
    std::uint32_t report_count;
    Bytes data;
  };
  Bytes largest = feature_report(kIdFrame, 16383);
  // The data is the report id plus report_count bytes. A count of 8 gives 9 bytes and just holds
  // the checksum; a count of 6 gives 7 bytes and cuts it off.
  const std::vector<LengthCase> cases{
      {64, feature_report(kIdFrame)},
      {8, {kReportId, 0x8F, 0, 0, 0, 0, 0, 0, 0x70}},
      {6, {kReportId, 0x8F, 0, 0, 0, 0, 0}},
      {16383, largest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report_count);
    bridge_.clear_calls();
    const auto device = usb_device(c.report_count);
    EXPECT_TRUE(run(device->send_frame({0x8F}, 0, 0)));
    ASSERT_EQ(sent().size(), 1U);
    EXPECT_EQ(sent()[0], c.data);
  }
}

TEST_F(UsbTransaction, StartAsksForIdAndModeThenStreamsThatMode) {
  // 0x131 is the 305 that start prints, and mode 0x16 shows up as Music; 0x15 further down gives
  // Screen.
  bridge_.set_answer(FakeBridge::device(0x131, 0x16));
  const auto device = usb_device();
  testing::internal::CaptureStdout();
  run(device->start());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "🚀 Detected USB HID Device; ID: Some(305), Light Mode: Music\n");
  const auto calls = bridge_.calls();
  // At least four, since light frames may already follow the two transactions.
  ASSERT_GE(calls.size(), 4U);
  EXPECT_EQ(calls[0].data, feature_report(kIdFrame));
  EXPECT_EQ(calls[1].method, "GetFeatureReport");
  EXPECT_EQ(calls[2].data, feature_report(kModeFrame));
  EXPECT_EQ(calls[3].method, "GetFeatureReport");
  // The device gets time to prepare its answer between the send and the read.
  EXPECT_GE(calls[1].at - calls[0].at, 10ms);
  EXPECT_EQ(run(device->device_id()), 305U);
  EXPECT_EQ(light_mode_of(*device), LightMode::Music);
  ASSERT_TRUE(streams_after(Clock::now()));
  EXPECT_EQ(frames().back().data[1], 0x0D);

  // A known ID is not asked for again; the light mode is.
  run(device->stop());
  // The bridge now answers with ID 999. The device must still report 305, which shows that the ID
  // was kept across stop. Clearing the calls after stop makes the mode query the first one sent.
  bridge_.set_answer(FakeBridge::device(999, 0x15));
  bridge_.clear_calls();
  run(device->start());
  EXPECT_EQ(sent().front(), feature_report(kModeFrame));
  EXPECT_EQ(run(device->device_id()), 305U);
  EXPECT_EQ(light_mode_of(*device), LightMode::Screen);
  run(device->destroy());
}

TEST_F(UsbTransaction, ADeviceThatNeverAnswersGetsThreeIdQueriesAndNoLightTask) {
  // Four answer bytes are one short of an ID.
  bridge_.set_answer([](const std::string&, const Bytes&) {
    return Bytes{kReportId, 0x8F, 0x31, 0x01, 0x00};
  });
  const auto device = usb_device();
  testing::internal::CaptureStdout();
  const auto began = Clock::now();
  run(device->start());
  const auto took = Clock::now() - began;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Three ID queries and nothing else: without an ID, start does not go on to ask for the light
  // mode.
  EXPECT_EQ(sent(), std::vector<Bytes>(3, feature_report(kIdFrame)));
  // The time covers three pauses, so the last failed query is followed by a pause as well.
  EXPECT_GE(took, 3 * env_.timings.id_retry_pause);
  EXPECT_EQ(run(device->device_id()), std::nullopt);
  EXPECT_TRUE(stays_dark(100ms));

  // The listener still runs: a Reset for the device takes the mode it was given.
  run(device->set_light_mode(LightMode::Screen));
  publish(kUsbKey, shared::VendorCommand::Reset);
  EXPECT_TRUE(eventually([&] { return light_mode_of(*device) == LightMode::Other; }));
  run(device->destroy());
}

TEST_F(UsbTransaction, AShortLightModeAnswerGivesOther) {
  bridge_.set_answer([](const std::string&, const Bytes& last) {
    if (last.size() > 1 && last[1] == 0x87) return Bytes{kReportId, 0x87};
    // Five bytes after the report id are enough for an ID; the test above fails with four. Only
    // the mode answer is too short here.
    return Bytes{kReportId, 0x8F, 1, 0, 0, 0};
  });
  const auto device = usb_device();
  run(device->set_light_mode(LightMode::Screen));
  // The short answer also overwrites the stored mode, which was Screen until then.
  EXPECT_EQ(run(device->query_light_mode()), LightMode::Other);
  EXPECT_EQ(light_mode_of(*device), LightMode::Other);
  run(device->destroy());
}

TEST_F(UsbTransaction, DestroyPrintsTheIdOrNone) {
  const auto device = usb_device();
  testing::internal::CaptureStdout();
  run(device->destroy());
  // A destroyed device can be started again, and the ID it learns then appears in the second
  // destroy line.
  run(device->start());
  run(device->destroy());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "💥 ID:None USB HID Device is destroyed\n"
            "🚀 Detected USB HID Device; ID: Some(305), Light Mode: Screen\n"
            "💥 ID:Some(305) USB HID Device is destroyed\n");
  EXPECT_TRUE(stays_dark());
}

}  // namespace
}  // namespace qx_test
