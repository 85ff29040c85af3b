/*
 * Runs the companion simulators as separate processes and checks what they serve over gRPC, by
 * default and under a script, and how they exit. The fixture first enters a private network; then
 * start launches one simulator, waits for its fixed port to accept a connection and returns the
 * channel that the test builds its stub on. Tests about delays, taken ports, refused scripts or
 * keywatch construct a Simulator directly, because start expects a server that soon answers. Exit
 * checks read the wait status with the sys/wait.h macros.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>

#include "hid.grpc.pb.h"
#include "rhythm_analysis.grpc.pb.h"
#include "screen.grpc.pb.h"
#include "simulator.hpp"
#include "systeminfo.grpc.pb.h"

namespace companions_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Used wherever a connection is expected to succeed; the start-delay test passes 300ms where it
// expects none.
constexpr auto kConnectTimeout = 30s;

// What a test needs to launch one simulator and reach it. A port of 0 marks keywatch, which no
// test connects to.
struct Kind {
  std::string_view executable;
  std::string_view script_variable;
  std::uint16_t port;
};
constexpr Kind kHid{"hidbridge_host.exe", "ONDARA_HIDBRIDGE_SCRIPT", 3838};
constexpr Kind kBeat{"beat_host.exe", "ONDARA_BEAT_SCRIPT", 3839};
constexpr Kind kFrame{"frame_host.exe", "ONDARA_FRAME_SCRIPT", 3840};
constexpr Kind kSysstat{"sysstat_host.exe", "ONDARA_SYSSTAT_SCRIPT", 3850};
constexpr Kind kKeywatch{"keywatch_host.exe", "ONDARA_KEYWATCH_SCRIPT", 0};

class CompanionSimulators : public ::testing::Test {
 protected:
  void SetUp() override {
    // Once per process, before any gRPC thread exists.
    static const std::string network_error = enter_private_network();
    // A skip raised in SetUp keeps the test body from running, so without the private network no
    // simulator is started. The static keeps the error text, and later tests in the process skip
    // for the same reason.
    if (!network_error.empty()) GTEST_SKIP() << network_error;
  }

  // Starts a simulator and waits until it serves.
  std::shared_ptr<grpc::Channel> start(const Kind& kind, std::string_view script = {}) {
    // emplace destroys the previous Simulator before it builds the new one. Tests that call start
    // in a loop depend on this, since every simulator of a kind uses the same port.
    simulator_.emplace(kind.executable, kind.script_variable, script);
    auto channel = channel_to(kind.port);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the channel is still returned, and the
    // simulator's error output is in the message.
    EXPECT_TRUE(connects_within(*channel, kConnectTimeout)) << simulator_->error_output();
    return channel;
  }

  std::optional<Simulator> simulator_;
};

// Collects items until the server ends the stream, then stores how it ended in status. Use it only
// with a script that ends or fails the stream, because nothing here cancels the call.
std::vector<rhythm_analysis::StreamDataResponse> read_beat_stream(grpc::Channel& channel,
                                                                  grpc::Status& status) {
  // NewStub wants a shared_ptr, but the channel belongs to the caller. The empty deleter makes a
  // pointer that never frees it; the stub is gone before the function returns, so the caller's
  // channel outlives it.
  auto stub = rhythm_analysis::RhythmAnalysisService::NewStub(
      std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  auto reader = stub->StreamData(&context, {});
  std::vector<rhythm_analysis::StreamDataResponse> items;
  rhythm_analysis::StreamDataResponse item;
  while (reader->Read(&item)) items.push_back(item);
  // Finish comes after Read has returned false, when all items are in and only the final status is
  // left.
  status = reader->Finish();
  return items;
}

std::vector<float> values(const rhythm_analysis::StreamDataResponse& item) {
  return {item.spectrum_data().begin(), item.spectrum_data().end()};
}

// Without a script the test checks bounds and not exact numbers: each item has at least 22 values,
// each from 0 to 0.75. NaN would fail both comparisons.
TEST_F(CompanionSimulators, BeatStreamsAPlausibleSpectrumByDefault) {
  auto stub = rhythm_analysis::RhythmAnalysisService::NewStub(start(kBeat));
  grpc::ClientContext context;
  auto reader = stub->StreamData(&context, {});
  rhythm_analysis::StreamDataResponse item;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(reader->Read(&item));
    ASSERT_GE(item.spectrum_data_size(), 22);
    for (float value : item.spectrum_data()) {
      EXPECT_GE(value, 0.0f);
      EXPECT_LE(value, 0.75f);
    }
  }
  // The test leaves after five items, so it cancels the call instead of reading on to the stream's
  // end.
  context.TryCancel();
}

TEST_F(CompanionSimulators, BeatStreamsTheScriptedItemsInOrderAndEndsWhenTold) {
  auto channel = start(kBeat,
                       "interval_ms 1\n"
                       "item 0.1 0.2\n"
                       "item\n"
                       "item nan inf -1\n"
                       "end_after 4\n");
  grpc::Status status;
  auto items = read_beat_stream(*channel, status);
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_THAT(values(items[0]), ElementsAre(0.1f, 0.2f));
  EXPECT_TRUE(values(items[1]).empty());
  ASSERT_EQ(items[2].spectrum_data_size(), 3);
  // NaN is unequal to itself, so this item is checked value by value and not with ElementsAre.
  EXPECT_TRUE(std::isnan(items[2].spectrum_data(0)));
  EXPECT_EQ(items[2].spectrum_data(1), INFINITY);
  EXPECT_EQ(items[2].spectrum_data(2), -1.0f);
  EXPECT_THAT(values(items[3]), ElementsAre(0.1f, 0.2f));
}

TEST_F(CompanionSimulators, BeatStreamFailsWithTheScriptedStatus) {
  struct Case {
    std::string_view script;
    std::size_t items;
    grpc::StatusCode code;
    std::string_view message;
  };
  // The status may be written in upper case, in lower case or as its number; 9 is
  // FAILED_PRECONDITION. The words after it form the message, which is empty when there are none.
  // fail_after 2 lets two items through first, while fail StreamData refuses the call before any
  // item.
  for (const auto& c :
       {Case{"interval_ms 1\nfail_after 2 RESOURCE_EXHAUSTED too busy\n", 2,
             grpc::StatusCode::RESOURCE_EXHAUSTED, "too busy"},
        Case{"fail_after 0 unavailable\n", 0, grpc::StatusCode::UNAVAILABLE, ""},
        Case{"fail StreamData 9 not now\n", 0, grpc::StatusCode::FAILED_PRECONDITION, "not now"}}) {
    SCOPED_TRACE(c.script);
    auto channel = start(kBeat, c.script);
    grpc::Status status;
    EXPECT_EQ(read_beat_stream(*channel, status).size(), c.items);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST_F(CompanionSimulators, FrameListsTheScriptedScreens) {
  struct Case {
    std::string_view script;
    std::vector<std::string> screens;
  };
  // Flattens a screen into one line, so that a mismatch prints readable text. An empty name leaves
  // the trailing space that the expected "9 0x0 primary " has.
  auto text = [](const screen::Screen& s) {
    return std::to_string(s.id()) + " " + std::to_string(s.width()) + "x" +
           std::to_string(s.height()) + (s.is_primary() ? " primary " : " secondary ") + s.name();
  };
  // An empty script gives one default screen, and screen lines replace it. Id 0 and a size of 0x0
  // are listed as written, and no_screens answers OK with an empty list.
  for (const auto& c : {
           Case{"", {"1 1920x1080 primary Simulated Display"}},
           Case{"screen 0 3440 1440 secondary Wide One\nscreen 9 0 0 primary\n",
                {"0 3440x1440 secondary Wide One", "9 0x0 primary "}},
           Case{"no_screens\n", {}},
       }) {
    SCOPED_TRACE(c.script);
    auto stub = screen::ScreenService::NewStub(start(kFrame, c.script));
    grpc::ClientContext context;
    screen::ListScreensResponse response;
    auto status = stub->ListScreens(&context, {}, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> listed;
    for (const auto& s : response.screens()) listed.push_back(text(s));
    EXPECT_EQ(listed, c.screens);
  }
}

TEST_F(CompanionSimulators, FrameStreamsTheScriptedPixelsAndRecordsTheCropRequest) {
  auto record = std::filesystem::temp_directory_path() / "frame-record-XXXXXX";
  auto record_path = record.string();
  // mkstemp writes the unique name over the X characters in place, hence the writable string. The
  // descriptor is closed at once; only the created file and its name are needed.
  close(mkstemp(record_path.data()));
  // A pixel line with three numbers gets 255 as its fourth byte: 10 20 30 becomes 0a 14 1e ff. A
  // pixels line gives its hex bytes as they are, so three bytes or none are possible. The fifth
  // item read is the first one again.
  auto stub = screen::ScreenService::NewStub(start(kFrame,
                                                   "interval_ms 1\n"
                                                   "pixel 10 20 30\n"
                                                   "pixel 1 2 3 4\n"
                                                   "pixels 0a0b0c\n"
                                                   "pixels\n"
                                                   "record " +
                                                       record_path + "\n"));
  screen::ThumbnailRequest request;
  request.set_screen_id(1);
  // A negative crop offset has to reach the simulator with its sign, and the recorded line below
  // shows crop_x=-3.
  request.set_crop_x(-3);
  request.set_crop_y(131);
  request.set_crop_width(1920);
  request.set_crop_height(817);
  request.set_thumbnail_width(1);
  request.set_thumbnail_height(1);
  grpc::ClientContext context;
  auto reader = stub->StreamScreenThumbnails(&context, request);
  std::vector<std::string> pixels;
  screen::ThumbnailResponse item;
  while (pixels.size() < 5 && reader->Read(&item)) pixels.push_back(item.pixels());
  // The loop tests the count before it reads, so the fifth item ends it without waiting for a
  // sixth.
  context.TryCancel();
  EXPECT_THAT(pixels, ElementsAre(std::string("\x0a\x14\x1e\xff"), std::string("\x01\x02\x03\x04"),
                                  std::string("\x0a\x0b\x0c"), std::string(),
                                  std::string("\x0a\x14\x1e\xff")));
  // The leading space means that something precedes the call's name on the line; HasSubstr leaves
  // that part unchecked. The same line must appear in the record file and in the error output.
  constexpr std::string_view kLine =
      " StreamScreenThumbnails screen_id=1 crop_x=-3 crop_y=131 crop_width=1920 crop_height=817 "
      "thumbnail_width=1 thumbnail_height=1\n";
  EXPECT_THAT(read_file(record_path), HasSubstr(kLine));
  EXPECT_THAT(simulator_->error_output(), HasSubstr(kLine));
  std::filesystem::remove(record_path);
}

TEST_F(CompanionSimulators, SysstatAnswersItsReportOrTheScriptedOne) {
  struct Case {
    std::string_view script;
    std::string json;
  };
  // The text between json <<END and END is sent verbatim: backslashes and the inner line break
  // stay, and the break before END is dropped. A bare json line answers an empty string.
  for (const auto& c : {Case{"", ""},
                        Case{"json <<END\n{\"name\": \"a \\\"b\\\" \\\\ c\",\n \"n\": 1}\nEND\n",
                             "{\"name\": \"a \\\"b\\\" \\\\ c\",\n \"n\": 1}"},
                        Case{"json\n", ""}}) {
    SCOPED_TRACE(c.script);
    auto stub = systeminfo::SystemInfoService::NewStub(start(kSysstat, c.script));
    grpc::ClientContext context;
    systeminfo::SystemInfoReply reply;
    auto status = stub->GetSystemInfo(&context, {}, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // The default report is checked only for a "cpu" key, so the first case's json member is not
    // compared.
    if (c.script.empty()) {
      EXPECT_THAT(reply.json(), HasSubstr("\"cpu\""));
    } else {
      EXPECT_EQ(reply.json(), c.json);
    }
  }
}

TEST_F(CompanionSimulators, HidBridgeAnswersItsVersion) {
  // The first two words fill the base version and the hash, and the rest of the line, spaces
  // included, becomes the full version.
  auto stub = hid::HidService::NewStub(start(kHid, "version 1.2.3 abc1234 1.2.3-abc1234 beta\n"));
  grpc::ClientContext version_context;
  hid::VersionResponse version;
  auto status = stub->GetVersion(&version_context, {}, &version);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(version.base_version(), "1.2.3");
  EXPECT_EQ(version.git_hash(), "abc1234");
  EXPECT_EQ(version.full_version(), "1.2.3-abc1234 beta");
}

TEST_F(CompanionSimulators, AStartDelayKeepsTheSimulatorFromListeningAtFirst) {
  // Started without start, which would wait through the delay. The delay is ten times the first
  // 300ms check, and the same channel must connect later, so it keeps retrying.
  simulator_.emplace(kSysstat.executable, kSysstat.script_variable, "start_delay_ms 3000\n");
  auto channel = channel_to(kSysstat.port);
  EXPECT_FALSE(connects_within(*channel, 300ms));
  EXPECT_TRUE(connects_within(*channel, kConnectTimeout));
}

TEST_F(CompanionSimulators, SigtermEndsTheSimulatorAndItsOpenStreamsPromptly) {
  auto stub = rhythm_analysis::RhythmAnalysisService::NewStub(start(kBeat));
  grpc::ClientContext context;
  auto reader = stub->StreamData(&context, {});
  rhythm_analysis::StreamDataResponse item;
  // One item must arrive before the signal, or the stream might not be open yet when the simulator
  // ends.
  ASSERT_TRUE(reader->Read(&item));
  int status = simulator_->stop(SIGTERM);
  // Exit code 0 shows that the simulator handled SIGTERM and left by itself; a process killed by
  // the signal would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Items sent before the end may still be waiting; Read must return false before Finish gives the
  // status, which is not OK for a stream cut off this way.
  while (reader->Read(&item)) {
  }
  EXPECT_FALSE(reader->Finish().ok());
}

TEST_F(CompanionSimulators, KeywatchRunsUntilTerminatedOrKilled) {
  for (int signal : {SIGTERM, SIGKILL}) {
    Simulator keywatch(kKeywatch.executable, kKeywatch.script_variable);
    // An empty result means that the process was still running after 200ms, so the exit seen next
    // comes from the signal.
    EXPECT_FALSE(keywatch.wait_for_exit(200ms));
    int status = keywatch.stop(signal);
    if (signal == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      // SIGKILL cannot be caught, so the wait status names the signal instead of an exit code.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
  }
}

TEST_F(CompanionSimulators, ASecondInstanceOnATakenPortExitsWithOne) {
  // The fixture holds this simulator until the test ends, which keeps the port taken. The second
  // is a local object, because calling start again would replace the first.
  start(kHid);
  Simulator second(kHid.executable, kHid.script_variable);
  auto status = second.wait_for_exit(30s);
  // An empty result would mean no exit within 30 seconds; ASSERT stops the test before the status
  // is dereferenced.
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_THAT(second.error_output(), HasSubstr("cannot listen on 127.0.0.1:3838"));
}

TEST_F(CompanionSimulators, ARefusedScriptEndsTheSimulatorWithTwoAndSaysWhy) {
  struct Case {
    Kind kind;
    std::string_view script;
    std::string_view says;
  };
  for (const auto& c : {
           Case{kBeat, "interval_ms 5\nitme 0.1\n", "line 2: unknown key 'itme'"},
           Case{kBeat, "item 0.1 loud\n", "line 1: item: 'loud' is not a number"},
           Case{kFrame, "pixel 256 0 0\n",
                "line 1: pixel: '256' is not a whole number from 0 to 255"},
           Case{kFrame, "no_screens\nscreen 1 10 10 primary\n", "line 2: screen:"},
           Case{kSysstat, "json <<END\n{}\n", "line 1: block 'END' is never closed"},
           Case{kHid, "fail Read INTERNAL\n", "line 1: fail: the first word must be one of"},
           Case{kSysstat, "fail GetSystemInfo OK\n", "line 1: fail: a failure needs"},
           Case{kKeywatch, "start_delay_ms 5\n", "line 1: unknown key 'start_delay_ms'"},
       }) {
    SCOPED_TRACE(c.script);
    Simulator simulator(c.kind.executable, c.kind.script_variable, c.script);
    auto status = simulator.wait_for_exit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
    EXPECT_THAT(simulator.error_output(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace companions_test
