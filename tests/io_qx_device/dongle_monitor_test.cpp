/*
 * Runs the receiver's status monitor against a scripted keyboard and mouse and checks what it
 * sends, what it stores for each slot and which light frames follow. A test sets up the script
 * before it starts the monitor, then waits on conditions rather than for a fixed time, because the
 * monitor and the light run as separate tasks. The number of reports sent with each command byte
 * (0xF7 status, 0xF6 selection, 0x8F ID, 0x87 light mode) shows whether a slot was asked again.
 * The later tests take both slots offline to study how status queries and light frames share the
 * device.
 */
#include <gmock/gmock.h>

#include <atomic>

#include "dongle_fixture.hpp"

namespace qx_test {
namespace {

using companions::kModeMusic;

class StatusMonitor : public DongleFixture {
 protected:
  bool modes_become(const QxDongle& device, SlotModes modes) {
    return settle_until([&] { return run(device.slot_light_modes()) == modes; });
  }
  // Keeps the order of sending and drops no repeats, so comparing the result with a full list also
  // proves that no extra selection went out.
  std::vector<Bytes> selections() const {
    std::vector<Bytes> out;
    for (auto& data : sent(2)) {
      if (data[0] == 0xF6) out.push_back(data);
    }
    return out;
  }
  // Lets `cycles` more status queries go out.
  bool cycles_pass(std::size_t cycles) {
    // The target counts from the queries already sent: with 5 on record and `cycles` 2 it waits
    // for the seventh. The check uses >= because more than one query may go out between two looks.
    const auto target = count_sent(0xF7) + cycles;
    return settle_until([&] { return count_sent(0xF7) >= target; });
  }
};

TEST_F(StatusMonitor, BothSlotsInMusicGetTheirIdsModesAndTheReceiverAsTarget) {
  script_.keyboard.light_mode = kModeMusic;
  play(script_);
  const auto device = dongle();
  const auto began = clock_.now();
  run(device->start_status_monitor());
  ASSERT_TRUE(modes_become(*device, {LightMode::Music, LightMode::Music}));
  ASSERT_TRUE(lit_with(0x0D, began));
  EXPECT_EQ(run(device->slot_id(DongleTarget::Keyboard)), 401u);
  EXPECT_EQ(run(device->slot_id(DongleTarget::Mouse)), 402u);
  EXPECT_EQ(run(device->target_type()), DongleTarget::Dongle);
  // Each slot is selected once, so its ID and its mode are both asked under the same selection.
  // The receiver (0x0D) comes last, after both slots have answered Music.
  EXPECT_EQ(selections(), (std::vector<Bytes>{{0xF6, 0x0A}, {0xF6, 0x05}, {0xF6, 0x0D}}));
  // The monitor holds the slot records through its cycle: end it to read them.
  run(device->abort_status_monitor());
  EXPECT_TRUE(run(device->slot_state(DongleTarget::Mouse)).online);
  run(device->destroy());
}

TEST_F(StatusMonitor, TheKeyboardAloneInScreenIsSelectedOnceAndLit) {
  script_.mouse.online_at.reset();
  play(script_);
  const auto device = dongle();
  const auto began = clock_.now();
  run(device->start_status_monitor());
  ASSERT_TRUE(lit_with(0x0E, began));
  // The mouse never came online, so its mode stays Other and does not keep the keyboard's light
  // from starting.
  EXPECT_EQ(run(device->slot_light_modes()), (SlotModes{LightMode::Screen, LightMode::Other}));
  EXPECT_EQ(selections(), (std::vector<Bytes>{{0xF6, 0x0A}}));
  EXPECT_EQ(count_sent(0x8F), 1u);
  EXPECT_EQ(count_sent(0x87), 1u);
  run(device->destroy());
}

TEST_F(StatusMonitor, TheMouseComingOnlineLeavesTheLitKeyboardLit) {
  script_.mouse.online_at = 4s;
  play(script_);
  const auto device = dongle();
  run(device->start_status_monitor());
  // This state has to be seen before the next one. It proves that the keyboard was lit alone first
  // and that the mouse joined later.
  ASSERT_TRUE(modes_become(*device, {LightMode::Screen, LightMode::Other}));
  ASSERT_TRUE(modes_become(*device, {LightMode::Screen, LightMode::Music}));
  EXPECT_TRUE(lit_with(0x0E, clock_.now()));
  for (const auto& call : bridge_.calls("SendFeatureReport")) {
    EXPECT_NE(call.data[1], 0x0D) << "no music frame";
  }
  // The keyboard's mode was not asked again.
  EXPECT_EQ(count_sent(0x87), 2u);
  // Learning the mouse's mode means selecting the mouse, so this shows that the selection went
  // back to the keyboard afterwards.
  EXPECT_EQ(run(device->target_type()), DongleTarget::Keyboard);
  run(device->destroy());
}

TEST_F(StatusMonitor, ASlotGoingOfflineChangesNothingButTheRecord) {
  script_.mouse.online_at.reset();
  script_.keyboard.offline_at = 4s;
  play(script_);
  const auto device = dongle();
  const auto began = clock_.now();
  run(device->start_status_monitor());
  ASSERT_TRUE(modes_become(*device, {LightMode::Screen, LightMode::Other}));
  ASSERT_TRUE(settle_until([&] { return clock_.now() >= began + 4s; }));
  // Passing the 4 s mark is not enough, since the monitor notices the change through a status
  // query. Two more queries give it the chance to record the slot as offline.
  ASSERT_TRUE(cycles_pass(2));
  EXPECT_TRUE(lit_with(0x0E, clock_.now()));
  // The monitor holds the slot records through its cycle: end it to read them.
  run(device->abort_status_monitor());
  EXPECT_FALSE(run(device->slot_state(DongleTarget::Keyboard)).online);
  EXPECT_EQ(run(device->slot_id(DongleTarget::Keyboard)), 401u);
  // Going offline clears the online flag but keeps the ID and the mode, which is why the light
  // goes on and the counts below stay at one.
  EXPECT_EQ(run(device->slot_light_modes()), (SlotModes{LightMode::Screen, LightMode::Other}));
  EXPECT_EQ(count_sent(0x8F), 1u);
  EXPECT_EQ(count_sent(0x87), 1u);
  run(device->destroy());
}

TEST_F(StatusMonitor, AFailedStatusBetweenTwoGoodOnesAsksTheModesAgainButNotTheIds) {
  script_.fail_status_after_frames = 3;
  play(script_);
  const auto device = dongle();
  run(device->start_status_monitor());
  // Two slots asked in two rounds make 4 mode queries. The IDs are kept over the failed status, so
  // 0x8F stays at one query for each slot.
  ASSERT_TRUE(settle_until([&] { return count_sent(0x87) == 4; }));
  EXPECT_TRUE(lit_with(0x0E, clock_.now()));
  EXPECT_EQ(count_sent(0x8F), 2u);
  EXPECT_EQ(run(device->slot_light_modes()), (SlotModes{LightMode::Screen, LightMode::Music}));
  run(device->destroy());
}

TEST_F(StatusMonitor, ANewSlotAnsweringOtherBesideAStayingOneWithOtherEndsTheLight) {
  script_.keyboard.light_mode = 0;
  script_.mouse.light_mode = 0;
  play(script_);
  const auto device = dongle();
  // The light already runs before the monitor starts, so its end below comes from what the slots
  // answer and not from a light that never began.
  run(device->set_light_mode(LightMode::Screen));
  ASSERT_TRUE(lit_with(0x0E, clock_.now()));
  run(device->start_status_monitor());
  ASSERT_TRUE(modes_become(*device, {LightMode::Other, LightMode::Other}));
  ASSERT_TRUE(settle_until([&] { return !run(device->running_tasks()).light; }));
  const auto ended = clock_.now();
  // Three more cycles leave time for a light that was still alive to send frames and be noticed.
  ASSERT_TRUE(cycles_pass(3));
  // The monitor may end the light inside a bridge call, whose report can
  // still arrive after the clock moved on; no other frame follows it.
  EXPECT_LE(frames_since(ended).size(), 1u);
  EXPECT_EQ(selections().size(), 2u);
  run(device->destroy());
}

// A first cycle cut short after it recorded both slots online, before it
// learned their modes: the next monitor asks them, so the receiver is lit.
TEST_F(StatusMonitor, ASlotRecordedOnlineWithoutItsModeIsAskedByTheNextMonitor) {
  const auto device = dongle();
  run(device->start_status_monitor());
  // The first 0x8F belongs to the keyboard and goes out before any mode query, so aborting here
  // leaves both slots online with no mode learned.
  ASSERT_TRUE(settle_until([&] { return count_sent(0x8F) == 1; }));
  run(device->abort_status_monitor());
  EXPECT_TRUE(run(device->slot_state(DongleTarget::Keyboard)).online);
  EXPECT_TRUE(run(device->slot_state(DongleTarget::Mouse)).online);
  EXPECT_EQ(count_sent(0x87), 0u);

  const auto restarted = clock_.now();
  run(device->start_status_monitor());
  ASSERT_TRUE(modes_become(*device, {LightMode::Screen, LightMode::Music}));
  EXPECT_TRUE(lit_with(0x0E, restarted));
  // Both of these come from the second monitor, one for each slot, as the count was zero at the
  // abort.
  EXPECT_EQ(count_sent(0x87), 2u);
  run(device->destroy());
}

// With both slots offline the monitor sends nothing but its status queries.
class Busy : public StatusMonitor {
 protected:
  void SetUp() override {
    StatusMonitor::SetUp();
    script_.keyboard.online_at.reset();
    script_.mouse.online_at.reset();
    play(script_);
  }
};

TEST_F(Busy, AStatusQueryNeverFallsInsideAFrame) {
  const auto device = dongle();
  run(device->set_light_mode(LightMode::Screen));
  run(device->start_status_monitor());
  ASSERT_TRUE(cycles_pass(6));
  // Ending the tasks first keeps the list of calls from growing while it is examined.
  run(device->destroy());
  const auto calls = bridge_.calls();
  // Each call is checked against its successor, so the last one is left out. Writing i + 1 <
  // size() also copes with an empty list, where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
    if (calls[i].method != "SendFeatureReport") continue;
    const auto lead = calls[i].data[1];
    if (lead == 0xFE) {
      EXPECT_EQ(calls[i + 1].data[1], 0x0E) << "a header is followed by its frame, at " << i;
    }
    if (lead == 0xF7) {
      EXPECT_EQ(calls[i + 1].method, "GetFeatureReport") << "the status is read at once, at " << i;
    }
  }
}

TEST_F(Busy, AMonitorAbortedInsideItsStatusQueryLetsTheLightGoOn) {
  const auto device = dongle();
  run(device->set_light_mode(LightMode::Screen));
  for (std::size_t i = 1; i <= 3; ++i) {
    // Each round starts a new monitor that is stopped after its first query, so round i waits for
    // the i-th F7 in total.
    run(device->start_status_monitor());
    // The F7 has gone; the monitor now waits 10 ms before it reads the reply.
    ASSERT_TRUE(settle_until([&] { return count_sent(0xF7) >= i; }));
    run(device->abort_status_monitor());
    // A status query keeps frames out until its reply is read. An abort in that gap must give up
    // this hold, or the light would wait forever and no new frames would come.
    EXPECT_TRUE(lit_with(0x0E, clock_.now(), 2)) << i;
  }
  run(device->destroy());
}

}  // namespace
}  // namespace qx_test
