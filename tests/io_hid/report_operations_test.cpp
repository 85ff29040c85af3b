#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../runtime/test_support.hpp"
#include "arrival_fixture.hpp"
#include "bridge_fixture.hpp"
#include "io_hid/hid_normal.hpp"

namespace hid_test {
namespace {

using runtime::testing::eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

enum class Op { Write, Send, Get };

class ReportOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session id is set by hand because no monitoring stream runs here to deliver one. The
    // checks in requests() expect exactly this id and the path below.
    connect_state(runtime_, state_, server_.endpoint(), "session-1");
    info_.path = "dev/1";
  }

  void TearDown() override { bridge_.end_all(); }

  // Runs `op` and gives the data it sent (none when it sent nothing) and its
  // outcome as text.
  struct Outcome {
    std::optional<std::string> sent;
    std::string result;
  };
  // Finds the sent data by counting the recorded requests: an unchanged count means nothing was
  // sent, and one more means the last entry is this call's. Calls of the same kind must therefore
  // not overlap.
  Outcome run(Op op, const Bytes& data, std::uint64_t delay_ms = 0) {
    const auto before = requests(op);
    std::string result;
    switch (op) {
      case Op::Write:
        result = runtime_.block_on(io_hid::write_report(state_, info_, data, delay_ms)) ? "true"
                                                                                        : "false";
        break;
      case Op::Send:
        result = runtime_.block_on(io_hid::send_feature_report(state_, info_, data, delay_ms))
                     ? "true"
                     : "false";
        break;
      case Op::Get: {
        const auto reply = runtime_.block_on(io_hid::get_feature_report(state_, info_, delay_ms));
        // An empty reply becomes an empty string and a missing one "none", so the two stay
        // distinct.
        result = reply ? std::string(reply->begin(), reply->end()) : "none";
        break;
      }
    }
    const auto after = requests(op);
    if (after.size() == before.size()) return {std::nullopt, result};
    EXPECT_EQ(after.size(), before.size() + 1);
    return {after.back(), result};
  }

  // The data of every request of `op`'s kind so far, checking the other fields.
  std::vector<std::string> requests(Op op) const {
    std::vector<std::string> data;
    const char* method = op == Op::Write  ? "Write"
                         : op == Op::Send ? "SendFeatureReport"
                                          : "GetFeatureReport";
    for (const auto& call : bridge_.calls(method)) {
      EXPECT_EQ(call.path, "dev/1");
      EXPECT_EQ(call.session_id, "session-1");
      EXPECT_FALSE(call.flag);
      data.emplace_back(call.data.begin(), call.data.end());
    }
    return data;
  }

  runtime::Runtime runtime_{2};
  HidStandIn bridge_;
  StandInServer server_{bridge_};
  runtime::Shared<shared::HidState> state_ = runtime::make_shared_cell(shared::HidState{});
  device_ops::DeviceInfo info_;
};

// Takes numbers instead of a literal so that zero bytes are kept; a string built from a plain
// literal would stop at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out.push_back(static_cast<char>(value));
  return out;
}

TEST_F(ReportOperations, EachOperationChoosesItsReportAndSendsExactlyReportCountPlusOneBytes) {
  using ondara_manager::All;
  using ondara_manager::Feature;
  using ondara_manager::Input;
  using ondara_manager::OutInput;
  using ondara_manager::Output;
  struct Case {
    const char* name;
    Op op;
    std::vector<ondara_manager::OndaraReport> reports;
    Bytes data;
    std::optional<std::string> sent;  // none: no call and the missing-report line
  };
  const std::vector<Case> cases = {
      {"write takes input first",
       Op::Write,
       {report(1, 1, Feature), report(2, 1, Input), report(3, 1, Output)},
       {9},
       bytes({2, 9})},
      {"send takes feature first",
       Op::Send,
       {report(1, 1, Feature), report(2, 1, Input), report(3, 1, Output)},
       {9},
       bytes({1, 9})},
      {"send passes output for all",
       Op::Send,
       {report(4, 1, Output), report(5, 1, All)},
       {9},
       bytes({5, 9})},
      {"write passes over feature",
       Op::Write,
       {report(4, 1, Feature), report(5, 1, OutInput)},
       {9},
       bytes({5, 9})},
      {"write takes output before all",
       Op::Write,
       {report(4, 1, Output), report(5, 1, All)},
       {9},
       bytes({4, 9})},
      {"short data padded",
       Op::Send,
       {report(1, 8, Feature)},
       {1, 2, 3},
       bytes({1, 1, 2, 3, 0, 0, 0, 0, 0})},
      {"long data cut",
       Op::Write,
       {report(1, 8, Output)},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
       bytes({1, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"count 0 sends the id alone", Op::Send, {report(3, 0, Feature)}, {1, 2}, bytes({3})},
      {"low byte of the id", Op::Send, {report(0x1A5, 1, Feature)}, {}, bytes({0xA5, 0})},
      {"largest count",
       Op::Write,
       {report(1, 16383, Output)},
       {7},
       bytes({1, 7}) + std::string(16382, '\0')},
      {"get asks with zeros",
       Op::Get,
       {report(1, 3, Input), report(2, 3, All), report(3, 3, Feature)},
       {},
       bytes({2, 0, 0, 0})},
      {"get with count 0", Op::Get, {report(6, 0, Feature)}, {}, bytes({6})},
      {"get low byte", Op::Get, {report(0x106, 2, Feature)}, {}, bytes({6, 0, 0})},
      {"get 64", Op::Get, {report(1, 64, Feature)}, {}, bytes({1}) + std::string(64, '\0')},
      {"write, none but an unknown type", Op::Write, {report(1, 1, 7)}, {1}, std::nullopt},
      {"send, none but an unknown type",
       Op::Send,
       {report(1, 1, 7), report(2, 1, Input)},
       {1},
       std::nullopt},
      {"get, no reports", Op::Get, {}, {}, std::nullopt},
      {"write, only feature", Op::Write, {report(1, 1, Feature)}, {1}, std::nullopt},
  };
  bridge_.feature_reply({0x10, 0x20});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    info_.reports = c.reports;
    ::testing::internal::CaptureStderr();
    const auto outcome = run(c.op, c.data);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.sent, c.sent);
    if (c.sent) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(outcome.result, c.op == Op::Get ? bytes({0x10, 0x20}) : "true");
    } else {
      EXPECT_EQ(err, c.op == Op::Write ? "❌ HID Normal Write: No output report found\n"
                                       : "❌ HID Normal Write: No feature report found\n");
      EXPECT_EQ(outcome.result, c.op == Op::Get ? "none" : "false");
    }
  }
}

TEST_F(ReportOperations, AnEmptyFeatureReplyIsNoFailure) {
  info_.reports = {report(1, 1, ondara_manager::Feature)};
  bridge_.feature_reply({});
  const auto reply = runtime_.block_on(io_hid::get_feature_report(state_, info_, 0));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
}

TEST_F(ReportOperations, AFailedCallPrintsItsStatusAndTheNextCallTriesAgain) {
  info_.reports = {report(1, 2, ondara_manager::All)};
  bridge_.fail_reports(grpc::Status(grpc::StatusCode::UNAVAILABLE, "bridge \"busy\""));
  const std::string status =
      "status: 'The service is currently unavailable', self: \"bridge \\\"busy\\\"\"\n";
  const Bytes data{1};
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(runtime_.block_on(io_hid::write_report(state_, info_, data, 0)));
  EXPECT_FALSE(runtime_.block_on(io_hid::send_feature_report(state_, info_, data, 0)));
  EXPECT_FALSE(runtime_.block_on(io_hid::get_feature_report(state_, info_, 0)));
  EXPECT_FALSE(runtime_.block_on(io_hid::listen_to_reports(state_, info_)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "❌ HID GRPC Failed to Write: " + status + "❌ HID GRPC Failed to Send Feature Report: " +
                status + "❌ HID GRPC Failed to Get Feature Report: " + status +
                "❌ HID GRPC Failed to Listen to Reports: " + status);
  bridge_.fail_reports(std::nullopt);
  EXPECT_TRUE(runtime_.block_on(io_hid::write_report(state_, info_, data, 0)));
  EXPECT_EQ(bridge_.calls("Write").size(), 2u);
}

TEST_F(ReportOperations, WithoutClientOrSessionIdNothingIsSent) {
  info_.reports = {report(1, 2, ondara_manager::All)};
  const Bytes data{1};
  connect_state(runtime_, state_, server_.endpoint(), std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(runtime_.block_on(io_hid::write_report(state_, info_, data, 0)));
  EXPECT_FALSE(runtime_.block_on(io_hid::listen_to_reports(state_, info_)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "❌ HID GRPC Failed to Get Session ID\n❌ HID GRPC Failed to Get Session ID\n");

  const auto empty = runtime::make_shared_cell(shared::HidState{});
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(runtime_.block_on(io_hid::get_feature_report(empty, info_, 0)));
  info_.reports.clear();
  EXPECT_FALSE(runtime_.block_on(io_hid::send_feature_report(empty, info_, data, 0)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "❌ HID GRPC Failed to Get Client\n❌ HID Normal Write: No feature report found\n");
  EXPECT_TRUE(bridge_.calls().empty());
}

TEST_F(ReportOperations, TheDelayComesFirstAlsoWhenNoReportQualifies) {
  using Clock = std::chrono::steady_clock;
  const Bytes data{1};
  // In the second round the device has just an Output report, so nothing is sent, but the wait
  // must still take place.
  for (const bool qualifies : {true, false}) {
    info_.reports = {report(1, 1, qualifies ? ondara_manager::Feature : ondara_manager::Output)};
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    runtime_.block_on(io_hid::send_feature_report(state_, info_, data, 30));
    // A lower bound alone is checked, because a busy machine can make the call take longer.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(ReportOperations, AWriterOfTheStateWaitsForTheCallsInFlight) {
  info_.reports = {report(1, 1, ondara_manager::Feature)};
  const Bytes data{1};
  bridge_.hold_reports(true);
  // Spawned instead of run with block_on, since this thread has to stay free to release the held
  // call.
  auto call =
      runtime::spawn(runtime_.executor(), io_hid::send_feature_report(state_, info_, data, 0));
  // Once the bridge holds the call, the operation is known to be waiting for its answer, so the
  // lock check below can't come too early.
  ASSERT_TRUE(eventually([&] { return bridge_.held_reports() == 1; }));
  // The operation keeps its read lock until the reply arrives. A writer that replaces the client
  // or session id thus can't get in during a call.
  EXPECT_FALSE(state_->try_write().has_value());
  bridge_.hold_reports(false);
  const auto sent = runtime_.block_on(call.join());
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  EXPECT_TRUE(state_->try_write().has_value());
}

TEST_F(ReportOperations, ListeningOpensTheInterfacesStreamOfInputReports) {
  bridge_.push_report("dev/1", {1, 2});
  bridge_.push_report("dev/1", {3});
  info_.reports = {};
  const auto items = runtime_.block_on(
      [](auto state,
         const device_ops::DeviceInfo& info) -> runtime::Task<std::vector<std::string>> {
        auto stream = co_await io_hid::listen_to_reports(state, info);
        std::vector<std::string> data;
        if (!stream) co_return data;
        for (int i = 0; i < 2; ++i) {
          auto item = co_await stream->next();
          if (!item || !*item) break;
          data.push_back((*item)->data());
        }
        co_return data;
      }(state_, info_));
  EXPECT_EQ(items, (std::vector<std::string>{bytes({1, 2}), bytes({3})}));
  const auto listens = bridge_.calls("ListenToReports");
  ASSERT_EQ(listens.size(), 1u);
  EXPECT_EQ(listens[0].path, "dev/1");
  EXPECT_EQ(listens[0].session_id, "session-1");
  // No lock is kept once the stream is open.
  EXPECT_TRUE(state_->try_write().has_value());
}

TEST_F(ReportOperations, ABridgeThatIsGoneFailsEachCallWithItsLine) {
  auto gone = std::make_unique<HidStandIn>();
  auto server = std::make_unique<StandInServer>(*gone);
  connect_state(runtime_, state_, server->endpoint(), "session-1");
  // The server goes away after the state was connected, so the client is present and the calls
  // themselves fail.
  server.reset();
  info_.reports = {report(1, 1, ondara_manager::Feature)};
  const Bytes data{1};
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(runtime_.block_on(io_hid::send_feature_report(state_, info_, data, 0)));
  // The second call shows that a failure leaves the state usable: it fails in the same way and
  // prints its own line.
  EXPECT_FALSE(runtime_.block_on(io_hid::send_feature_report(state_, info_, data, 0)));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("❌ HID GRPC Failed to Send Feature Report: status: '"));
  // Two line ends for two calls: one line per failure, with no extra output and no line break
  // inside the status.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
}  // namespace hid_test
