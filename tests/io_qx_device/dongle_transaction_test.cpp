/*
 * Checks the exchange of a single request with a slot through the receiver: the exact reports,
 * their spacing, the printed lines and the stored result. A request polls the status until it may
 * send, selects the slot if another target is selected, sends the command, polls again until a
 * reply is ready and then fetches it. The selected target and the slot IDs outlive a request, so
 * earlier calls on the same device decide what later ones send.
 */
#include <gmock/gmock.h>

#include "dongle_fixture.hpp"

namespace qx_test {
namespace {

using Transaction = DongleFixture;

TEST_F(Transaction, AnIdQueryRunsTheWholeHandshakeAndStoresTheId) {
  auto script = script_;
  // 0x131 is 256 + 48 + 1 = 305, the value expected from slot_id below.
  script.keyboard.device_id = 0x131;
  script.mouse.online_at.reset();
  play(script);
  const auto device = dongle();
  const auto began = clock_.now();
  EXPECT_TRUE(run_through(device->query_device_id(DongleTarget::Keyboard)));
  EXPECT_EQ(run(device->slot_id(DongleTarget::Keyboard)), 305u);
  EXPECT_EQ(run(device->slot_id(DongleTarget::Mouse)), std::nullopt);
  EXPECT_EQ(run(device->target_type()), DongleTarget::Keyboard);

  std::vector<std::pair<std::string, Bytes>> calls;
  for (const auto& call : bridge_.calls()) {
    // Sends are compared over their first 10 bytes, which takes in the 0x70 at index 8. Reads are
    // compared by their report id alone. The full length of 65 is checked separately.
    const auto length = call.method == "SendFeatureReport" ? 10 : 1;
    calls.emplace_back(call.method, Bytes(call.data.begin(), call.data.begin() + length));
    EXPECT_EQ(call.data.size(), 65u);
  }
  const std::string send = "SendFeatureReport";
  const std::string get = "GetFeatureReport";
  // In order: a status that allows sending, the selection of the keyboard, the ID command, a
  // status that reports the reply as ready, and the 0xFC request whose read brings the reply.
  const std::vector<std::pair<std::string, Bytes>> expected = {
      {send, {6, 0xF7, 0, 0, 0, 0, 0, 0, 0, 0}},    {get, {6}},
      {send, {6, 0xF6, 0x0A, 0, 0, 0, 0, 0, 0, 0}}, {send, {6, 0x8F, 0, 0, 0, 0, 0, 0, 0x70, 0}},
      {send, {6, 0xF7, 0, 0, 0, 0, 0, 0, 0, 0}},    {get, {6}},
      {send, {6, 0xFC, 0, 0, 0, 0, 0, 0, 0, 0}},    {get, {6}},
  };
  EXPECT_EQ(calls, expected);
  // Every report waits its 10 ms first; a status poll its 100 ms more.
  const auto all = bridge_.calls();
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].at - all[i - 1].at, 10ms) << i;
  EXPECT_EQ(all[0].at - began, env_.timings.poll_pause + 10ms);

  // Selected already: no second F6.
  bridge_.clear_calls();
  EXPECT_EQ(run_through(device->query_light_mode(DongleTarget::Keyboard)), LightMode::Screen);
  EXPECT_EQ(count_sent(0xF6), 0u);
}

TEST_F(Transaction, ASelectionThatFailsLeavesTheTargetAndTheSameTargetSendsNothing) {
  const auto device = dongle();
  EXPECT_TRUE(run(device->select_target(DongleTarget::Dongle)));
  EXPECT_TRUE(bridge_.calls().empty());
  bridge_.fail("SendFeatureReport", grpc::Status(grpc::StatusCode::UNAVAILABLE, "device gone"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(run_through(device->select_target(DongleTarget::Mouse)));
  testing::internal::GetCapturedStdout();
  // The target may change only after the report went through. Had it been stored before the
  // failure, the retry below would count as already selected and send nothing.
  EXPECT_EQ(run(device->target_type()), DongleTarget::Dongle);
  bridge_.fail("SendFeatureReport", std::nullopt);
  EXPECT_TRUE(run_through(device->select_target(DongleTarget::Mouse)));
  EXPECT_EQ(run(device->target_type()), DongleTarget::Mouse);
  // The failed attempt is in the list too, hence two equal entries for one successful selection.
  EXPECT_EQ(sent(2), (std::vector<Bytes>{{0xF6, 0x05}, {0xF6, 0x05}}));
}

TEST_F(Transaction, EachWayOfFailingPrintsItsLinesAndGivesNoAnswer) {
  using companions::kNever;
  struct Case {
    std::string name;
    companions::DongleScript script;
    std::string lines;
    std::size_t status_queries;
  };
  companions::DongleScript offline;
  offline.keyboard.online_at.reset();
  offline.mouse.online_at.reset();
  companions::DongleScript never_sends;
  never_sends.send_wait = kNever;
  companions::DongleScript never_answers;
  never_answers.read_wait = kNever;
  companions::DongleScript slow;
  slow.send_wait = 3;
  slow.read_wait = 2;
  // The query counts follow from the waits. "Ready late" needs 3 refusals and 1 go-ahead to send,
  // then 2 refusals and 1 go-ahead to read: 4 + 3 = 7. Polling gives up after 15 queries, so
  // "never read-ready" makes 1 + 15 = 16, while an offline answer stops at the first.
  const std::vector<Case> cases = {
      {"no slot online", offline,
       "❌ Device is not online. Can't send feature message.\n❌ F7 wait send timeout!\n"
       "❌ Failed to send feature!\n",
       1},
      {"never send-ready", never_sends, "❌ F7 wait send timeout!\n❌ Failed to send feature!\n", 15},
      {"never read-ready", never_answers, "❌ F7 wait read timeout!\n", 16},
      {"ready late", slow, "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.script);
    bridge_.clear_calls();
    // A new device for each case starts with the receiver as its target, so no selection carries
    // over from the case before.
    const auto device = dongle();
    testing::internal::CaptureStdout();
    const auto answer = run_through(device->transact({0x87}, DongleTarget::Keyboard, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines);
    EXPECT_EQ(answer.has_value(), c.lines.empty());
    EXPECT_EQ(count_sent(0xF7), c.status_queries);
    // These two counts mark the cases that never became ready to send, so neither the selection
    // nor the command may have gone out.
    if (c.status_queries == 15 || c.status_queries == 1) {
      EXPECT_EQ(count_sent(0xF6), 0u);
      EXPECT_EQ(count_sent(0x87), 0u);
    }
  }
}

TEST_F(Transaction, ThreeFailedIdTriesReplaceAKnownIdWithNone) {
  const auto device = dongle();
  // An ID has to be known first, otherwise finding none at the end would prove nothing.
  ASSERT_TRUE(run_through(device->query_device_id(DongleTarget::Mouse)));
  EXPECT_EQ(run(device->slot_id(DongleTarget::Mouse)), 402u);
  auto script = script_;
  script.read_wait = companions::kNever;
  play(script);
  bridge_.clear_calls();
  testing::internal::CaptureStdout();
  const auto began = clock_.now();
  EXPECT_FALSE(run_through(device->query_device_id(DongleTarget::Mouse)));
  EXPECT_GE(clock_.now() - began, 3 * env_.timings.slot_id_pause);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(run(device->slot_id(DongleTarget::Mouse)), std::nullopt);
  EXPECT_EQ(count_sent(0x8F), 3u);
  // The receiver itself has no slot ID or mode to ask for: both queries answer at once without a
  // report, and the 0x8F count stays at 3.
  EXPECT_FALSE(run_through(device->query_device_id(DongleTarget::Dongle)));
  EXPECT_EQ(run_through(device->query_light_mode(DongleTarget::Dongle)), LightMode::Other);
  EXPECT_EQ(count_sent(0x8F), 3u);
}

}  // namespace
}  // namespace qx_test
