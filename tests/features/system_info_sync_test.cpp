#include "features/system_info_sync.hpp"

#include <gmock/gmock.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "../io_client/console_capture.hpp"
#include "../io_client/peer_fixture.hpp"
#include "../support/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;
using features::kSystemInfoPause;
using runtime::testing::eventually;
using stand_in::ConsoleCapture;
using ::testing::HasSubstr;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class SystemInfoSync : public test_support::OnManualClock, public stand_in::PeerFixture {
 protected:
  void SetUp() override {
    file(ondara_manager::SystemInfo, shared::SystemInfoServiceClient{channel_to(server_)});
  }

  runtime::JoinHandle<void> start() {
    return runtime::spawn(runtime_.executor(), features::system_info_sync_task(context_));
  }

  static systeminfo::SystemInfoReply report(std::string json) {
    systeminfo::SystemInfoReply reply;
    reply.set_json(std::move(json));
    return reply;
  }

  stand_in::SystemInfoService service_;
  stand_in::Server server_{service_};
  features::SystemInfoSyncContext context_{
      active_, io_client::new_client_slot<io_client::SystemInfoClient>()};
};

TEST_F(SystemInfoSync, PrintsTheReportOnOneLineOnceASecond) {
  auto reply = report("{\"cpu\": \"a \\\"b\\\"\",\n \"gpu\": 3}");
  // Fields the reply does not define change nothing.
  reply.GetReflection()->MutableUnknownFields(&reply)->AddVarint(9, 1);
  service_.answer(reply);
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(pauses_since(0));
  // Each report is followed by a pause of a second, and no call comes before
  // it ends.
  for (std::uint64_t pause = 1; pause <= 2; ++pause) {
    EXPECT_EQ(clock_.next_deadline(), clock_.now() + kSystemInfoPause);
    clock_.advance(kSystemInfoPause - 1ns);
    EXPECT_EQ(clock_.sleepers(), 1u);
    EXPECT_EQ(service_.call_times().size(), pause);
    clock_.advance(1ns);
    ASSERT_TRUE(pauses_since(pause));
  }
  task.abort();
  EXPECT_EQ(service_.call_times().size(), 3u);

  const std::string form =
      R"(SystemInfoReply { json: "{\"cpu\": \"a \\\"b\\\"\",\n \"gpu\": 3}" })";
  EXPECT_THAT(
      console.out(),
      ::testing::StartsWith("--- [SystemInfoSync] Starting system info sync feature... ---\n"
                            "[SystemInfoClient] ✅ SYSTEM INFO GRPC Connected\n"
                            "[SystemInfoClient] ✅ SYSTEM INFO GRPC Get System Info Success\n"
                            "[SystemInfoClient]   - System Info: " +
                            form +
                            "\n"
                            "--- [SystemInfoSync] System Info: " +
                            form +
                            " ---\n"
                            "[SystemInfoClient] ✅ SYSTEM INFO GRPC Get System Info Success\n"));
}

TEST_F(SystemInfoSync, EmptyReportPrintsEmptyQuotes) {
  service_.answer(report(""));
  ConsoleCapture console;
  auto task = start();
  // The feature prints its own line after the client's, so once this one is there the other can be
  // checked without waiting.
  ASSERT_TRUE(
      console.out_holds("--- [SystemInfoSync] System Info: SystemInfoReply { json: \"\" } ---\n"));
  EXPECT_THAT(console.out(),
              HasSubstr("[SystemInfoClient]   - System Info: SystemInfoReply { json: \"\" }\n"));
  task.abort();
}

TEST_F(SystemInfoSync, WithoutAClientSaysSoEverySecond) {
  clear_clients();
  ConsoleCapture console;
  auto task = start();
  const std::string pass =
      "[SystemInfoClient] ❌ Get Info SYSTEM INFO GRPC Failed to Get Client\n"
      "--- [SystemInfoSync] System Info is none ---\n";
  ASSERT_TRUE(pauses_since(0));
  clock_.advance(kSystemInfoPause);
  ASSERT_TRUE(pauses_since(1));
  task.abort();
  EXPECT_EQ(count_of(console.out(), pass), 2u);
  EXPECT_EQ(
      console.out().rfind("--- [SystemInfoSync] Starting system info sync feature... ---\n"
                          "[SystemInfoClient] ⚠️ SYSTEM INFO GRPC Client not available in "
                          "ACTIVE_CLIENTS yet\n" +
                              pass + pass,
                          0),
      0u);
  EXPECT_TRUE(service_.call_times().empty());
}

TEST_F(SystemInfoSync, FailedCallIsReportedOnStandardErrorAndEndsTheTask) {
  service_.answer({}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_THAT(console.err(), HasSubstr("❌ SYSTEM INFO GRPC Failed to Get System Info: status: 'The "
                                       "service is currently unavailable', self: \"gone\"\n"));
  // One call and no retry: the error ends the loop.
  EXPECT_EQ(service_.call_times().size(), 1u);
  EXPECT_TRUE(context_.slot->try_write().has_value());
}

TEST_F(SystemInfoSync, StopDuringTheCallPrintsNoReply) {
  // The delay of a minute keeps the call open, so the abort is sure to arrive while the reply is
  // pending.
  service_.answer(report("{}"), grpc::Status::OK, 60s);
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return service_.open == 1; }));
  task.abort();
  EXPECT_TRUE(runtime_.block_on(task.join()).error().is_cancelled());
  // The abandoned call is cancelled at the service.
  EXPECT_TRUE(eventually([&] { return service_.open == 0; }));
  EXPECT_THAT(console.out(), ::testing::Not(HasSubstr("System Info:")));
}

TEST_F(SystemInfoSync, StopDuringThePauseEndsWithoutAnotherCall) {
  service_.answer(report("{}"));
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(pauses_since(0));
  task.abort();
  EXPECT_TRUE(runtime_.block_on(task.join()).error().is_cancelled());
  // Nothing is left asleep to call or print again once the pause is over.
  EXPECT_EQ(clock_.sleepers(), 0u);
  const auto printed = console.out();
  clock_.advance(10 * kSystemInfoPause);
  EXPECT_EQ(clock_.sleeps_begun(), 1u);
  EXPECT_EQ(service_.call_times().size(), 1u);
  EXPECT_EQ(console.out(), printed);
}

}  // namespace
