#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/eventually.hpp"
#include "../support/temp_folder.hpp"
#include "bridge_run.hpp"
#include "child_process.hpp"
#include "hid_filters.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
namespace pb = ::ondara_manager;

using test_support::kGenerous;
constexpr char kPath[] = "dongle-path";
constexpr char kCommandPath[] = "dongle-commands";
constexpr char kReceiveStart[] = "🔍 24G Dongle Receive Vendor Commond: Start\n";

// One report call that the simulated bridge recorded for the receiver.
struct Call {
  double at = 0;  // seconds of the monotonic clock
  std::string method;
  Bytes data;  // report id and padding removed
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The built manager with a simulated receiver (and a vendor channel of the
// same ids) in a network namespace of its own with a temporary home folder.
class DongleEndToEnd : public testing::Test {
 protected:
  DongleEndToEnd()
      : home_(test_support::make_temp_folder("home")),
        scratch_(test_support::make_temp_folder("dongle")) {}
  ~DongleEndToEnd() override {
    fs::remove_all(home_);
    fs::remove_all(scratch_);
  }

  // Stores the receiver's filter and its vendor channel's where the manager
  // loads them from, then starts it with the receiver's settings and the
  // extra script lines.
  void start(const std::string& settings, const std::string& more = "") {
    store_filters();
    manager_ = hid_e2e::start_with_bridge(
        ONDARA_MANAGER, home_, scratch_ / "bridge.txt",
        "device receiver dongle path=" + std::string(kPath) + " " + settings +
            "\ndevice cmd vendor product_id=0xC7 path=" + kCommandPath + "\n" + more,
        record_path(), kGenerous);
    ASSERT_FALSE(manager_->wait(0ms).has_value()) << manager_->err();
  }

  void TearDown() override {
    if (!manager_) return;
    manager_->send_signal(SIGINT);
    EXPECT_EQ(manager_->wait(kGenerous), 0) << manager_->err();
  }

  void store_filters() {
    const auto dir = home_ / "ondara_db" / "hid_filters_v2";
    fs::create_directories(dir);
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, dir.string(), &raw).ok());
    std::unique_ptr<leveldb::DB> store(raw);
    const auto dongle = hid_e2e::sim_filter(pb::Dongle, 0xC7, 0x02, 0xFF02, 1, 6, 64, pb::Feature);
    const auto vendor = hid_e2e::sim_filter(pb::Vendor, 0xC7, 0x01, 0xFF00, 3, 5, 3, pb::Input);
    ASSERT_TRUE(store->Put({}, "1A2B00C7FF000001Some(3)", vendor.SerializeAsString()).ok());
    ASSERT_TRUE(store->Put({}, "1A2B00C7FF020002Some(1)", dongle.SerializeAsString()).ok());
  }

  fs::path record_path() const { return scratch_ / "bridge-record.txt"; }

  // The receiver's report calls so far, in order.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(record_path());
    const std::string path_field = std::string("path=") + kPath;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      Call call;
      std::string path;
      std::string data;
      words >> call.at >> call.method >> path >> data;
      if (path != path_field || data.rfind("data=", 0) != 0) continue;
      call.data = hex_bytes(data.substr(5));
      if (!call.data.empty()) call.data.erase(call.data.begin());
      out.push_back(std::move(call));
    }
    return out;
  }
  // The feature reports sent, each cut to `keep` bytes, from `since` on.
  std::vector<Bytes> sent(std::size_t keep, double since = 0) const {
    std::vector<Bytes> out;
    for (const auto& call : calls()) {
      if (call.method != "SendFeatureReport" || call.at < since) continue;
      out.emplace_back(call.data.begin(), call.data.begin() + std::min(keep, call.data.size()));
    }
    return out;
  }
  std::size_t count(std::uint8_t lead, double since = 0) const {
    std::size_t n = 0;
    for (const auto& data : sent(1, since)) n += data[0] == lead ? 1 : 0;
    return n;
  }
  // Counted over one reading of the record: a report that lands between two
  // readings would count in one bound and not in the other.
  std::size_t count_between(std::uint8_t lead, double from, double to) const {
    std::size_t n = 0;
    for (const auto at : times_of(lead)) n += at >= from && at < to ? 1 : 0;
    return n;
  }
  std::vector<double> times_of(std::uint8_t lead) const {
    std::vector<double> out;
    for (const auto& call : calls()) {
      if (call.method == "SendFeatureReport" && call.data[0] == lead) out.push_back(call.at);
    }
    return out;
  }
  std::vector<Bytes> selections() const {
    std::vector<Bytes> out;
    for (auto& data : sent(2)) {
      if (data[0] == 0xF6) out.push_back(data);
    }
    return out;
  }
  // True once `frames` frames with this lead byte have gone after `since`.
  bool lit_with(std::uint8_t frame, double since = 0, std::size_t frames = 5) const {
    return eventually([&] { return count(frame, since) >= frames; });
  }
  // Every light frame after `since` has this lead byte.
  void expect_only(std::uint8_t frame, double since) const {
    for (const auto& data : sent(1, since)) {
      if (data[0] == 0x0D || data[0] == 0x0E) {
        EXPECT_EQ(data[0], frame);
      }
    }
  }

  bool printed(const std::string& text) const {
    return eventually([&] { return manager_->out().find(text) != std::string::npos; });
  }

  // The test client, run inside the manager's network namespace.
  std::unique_ptr<ChildProcess> start_client(const std::vector<std::string>& args) const {
    std::vector<std::string> command{"/usr/bin/nsenter", "--target",
                                     std::to_string(manager_->pid())};
    if (::geteuid() != 0) command.insert(command.end(), {"--user", "--preserve-credentials"});
    command.insert(command.end(), {"--net", "--", DONGLE_CLIENT});
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(command);
  }
  // Its output after the "session" line.
  std::string client(const std::vector<std::string>& args) const {
    auto process = start_client(args);
    EXPECT_EQ(process->wait(kGenerous), 0) << process->err();
    return process->out().substr(std::string("session\n").size());
  }

  fs::path home_;
  fs::path scratch_;
  std::unique_ptr<ChildProcess> manager_;
};

TEST_F(DongleEndToEnd, BothSlotsInMusicAreQueriedThenLitThroughTheReceiver) {
  start("keyboard_mode=music mouse_mode=music");
  ASSERT_TRUE(lit_with(0x0D)) << manager_->out() << manager_->err();
  EXPECT_EQ(selections(), (std::vector<Bytes>{{0xF6, 0x0A}, {0xF6, 0x05}, {0xF6, 0x0D}}));
  EXPECT_EQ(count(0x8F), 2u);
  EXPECT_EQ(count(0x87), 2u);
  // The rhythm feature's 22 levels pack into 11 bytes behind 0D.
  EXPECT_TRUE(eventually([&] {
    const auto all = sent(2);
    return std::find(all.begin(), all.end(), Bytes{0xFE, 0x0C}) != all.end();
  }));
  expect_only(0x0D, times_of(0x0D).front());
}

TEST_F(DongleEndToEnd, TheKeyboardAloneInScreenIsSelectedOnceThenLit) {
  start("mouse_online=never");
  ASSERT_TRUE(lit_with(0x0E)) << manager_->out() << manager_->err();
  EXPECT_EQ(selections(), (std::vector<Bytes>{{0xF6, 0x0A}}));
  const auto first_frame = times_of(0x0E).front();
  EXPECT_GT(first_frame, times_of(0x87).back());
  expect_only(0x0E, first_frame);
  for (const auto& header : sent(2, first_frame - 1)) {
    if (header[0] == 0xFE) {
      EXPECT_EQ(header, (Bytes{0xFE, 0x08}));
    }
  }
}

TEST_F(DongleEndToEnd, TheMouseComingOnlineWhileTheKeyboardIsLitKeepsTheKeyboardLit) {
  start("mouse_online=7000");
  ASSERT_TRUE(lit_with(0x0E)) << manager_->out() << manager_->err();
  ASSERT_EQ(count(0x87), 1u) << "the keyboard was lit before the mouse came";
  ASSERT_TRUE(eventually([&] { return count(0x87) == 2; }));
  // The light goes on through the mouse's queries; the decision then selects
  // the keyboard again and starts the same light anew.
  ASSERT_TRUE(eventually([&] { return selections().size() == 3; }));
  EXPECT_EQ(selections(), (std::vector<Bytes>{{0xF6, 0x0A}, {0xF6, 0x05}, {0xF6, 0x0A}}));
  const auto decided = times_of(0xF6).back();
  ASSERT_TRUE(lit_with(0x0E, decided));
  expect_only(0x0E, times_of(0x0E).front());
}

TEST_F(DongleEndToEnd, ASlotGoingOfflineLeavesTheLightAndAsksNothing) {
  start("mouse_online=never keyboard_offline=6000");
  ASSERT_TRUE(lit_with(0x0E)) << manager_->out() << manager_->err();
  // Frames from past the slot's going show that it has gone.
  const auto later = times_of(0x0E).front() + 6;
  ASSERT_TRUE(lit_with(0x0E, later, 1));
  // Two more status queries, frames all the while, and no query of the slot.
  ASSERT_TRUE(eventually([&] { return count(0xF7, later) >= 2; }));
  EXPECT_TRUE(lit_with(0x0E, later));
  EXPECT_EQ(count(0x8F), 1u);
  EXPECT_EQ(count(0x87), 1u);
}

TEST_F(DongleEndToEnd, AFailedStatusBetweenTwoGoodOnesAsksTheModesAgainButNotTheIds) {
  start("fail_status_after_frames=20");
  ASSERT_TRUE(lit_with(0x0E)) << manager_->out() << manager_->err();
  ASSERT_TRUE(eventually([&] { return count(0x87) == 4; }));
  const auto asked_again = times_of(0x87).back();
  EXPECT_TRUE(lit_with(0x0E, asked_again));
  EXPECT_EQ(count(0x8F), 2u);
}

TEST_F(DongleEndToEnd, AReceiverNeverSendReadyIsPolledFifteenTimesAndGetsNoCommand) {
  start("send_wait=never");
  const std::string pair = "❌ F7 wait send timeout!\n❌ Failed to send feature!\n";
  ASSERT_TRUE(printed(pair + pair)) << manager_->out();
  // The polls of one wait lie some 200 ms apart; the ID query's 500 ms pause
  // ends each wait.
  const auto polls = times_of(0xF7);
  std::vector<std::size_t> waits{1};
  for (std::size_t i = 1; i < polls.size(); ++i) {
    if (polls[i] - polls[i - 1] > 0.45) waits.push_back(0);
    ++waits.back();
  }
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], 16u) << "the monitor's status query, then 15 polls";
  EXPECT_EQ(waits[1], 15u);
  EXPECT_EQ(count(0xF6), 0u);
  EXPECT_EQ(count(0x8F), 0u);
  EXPECT_EQ(count(0xFE), 0u);
  EXPECT_THAT(manager_->out(), Not(HasSubstr("Device is not online")));
}

TEST_F(DongleEndToEnd, AVendorCommandPausesTheMonitorAndTheLightForFiveSeconds) {
  start("mouse_online=never", "report cmd 6000 Start");
  ASSERT_TRUE(printed(kReceiveStart)) << manager_->out();
  const auto received = now_seconds();
  ASSERT_TRUE(eventually([&] { return count(0xF7, received) >= 1 && count(0x0E, received) >= 3; }));
  // The receiver hears nothing for the 5 s of the restart delay; then the
  // monitor and the light come back together.
  const auto snapshot = calls();
  std::vector<const Call*> sends;
  for (const auto& call : snapshot) {
    if (call.method == "SendFeatureReport" && call.at > received - 1.5) sends.push_back(&call);
  }
  double gap = 0;
  std::size_t resumed = 0;
  for (std::size_t i = 1; i < sends.size(); ++i) {
    if (sends[i]->at - sends[i - 1]->at > gap) {
      gap = sends[i]->at - sends[i - 1]->at;
      resumed = i;
    }
  }
  EXPECT_GE(gap, 4.5);
  EXPECT_LT(gap, 7.0);
  // The first reports after the pause: the monitor's status query and the
  // light's frames, within a second of each other.
  std::optional<double> status_back;
  std::optional<double> light_back;
  for (std::size_t i = resumed; i < sends.size(); ++i) {
    const auto lead = sends[i]->data[0];
    if (lead == 0xF7 && !status_back) status_back = sends[i]->at;
    if (lead == 0x0E && !light_back) light_back = sends[i]->at;
  }
  ASSERT_TRUE(status_back && light_back);
  EXPECT_NEAR(*status_back, *light_back, 1.0);
  // The slot stayed online: its mode is not asked again.
  EXPECT_EQ(count(0x87), 1u);
}

TEST_F(DongleEndToEnd, WithTheLoopCheckOnAVendorCommandStopsTheMonitorForGood) {
  start("mouse_online=never", "report cmd 12000 Stop");
  ASSERT_TRUE(lit_with(0x0E)) << manager_->out() << manager_->err();
  EXPECT_EQ(client({"loopcheck", kPath, "1"}), "reply 1 OK\n");
  ASSERT_TRUE(printed("🔍 24G Dongle Receive Vendor Commond: Stop\n")) << manager_->out();
  const auto received = now_seconds();
  ASSERT_TRUE(lit_with(0x0E, received + 4));
  const auto relit = now_seconds();
  EXPECT_EQ(count(0xF7, received + 0.5), 0u);
  // The loop check's start and the session's end each asked the mode again.
  EXPECT_EQ(count(0x87), 3u);
  // Frames from two and a half seconds on show that a monitor cycle would
  // have come by then.
  ASSERT_TRUE(lit_with(0x0E, relit + 2.5));
  EXPECT_EQ(count(0xF7, relit - 5), 0u);
}

// A vendor command that cuts the first status cycle short after it
// recorded both slots online, before it learned their modes: the monitor
// that comes back asks the modes, and the receiver is lit.
TEST_F(DongleEndToEnd, AVendorCommandDuringTheFirstStatusCycleStillLetsTheReceiverLight) {
  start("", "report cmd 300 Start");
  ASSERT_TRUE(printed("🔍 24G Dongle Receive Vendor Commond: Start\n")) << manager_->out();
  const auto received = now_seconds();
  ASSERT_TRUE(lit_with(0x0E, received)) << manager_->out() << manager_->err();
  EXPECT_GE(count(0x87, received), 2u);
  expect_only(0x0E, received);
}

TEST_F(DongleEndToEnd, AStopInTheMiddleOfTheStatusPollsIsSilentUntilTheNextStart) {
  start("mouse_online=never send_wait=6");
  ASSERT_TRUE(eventually([&] { return count(0xF7) >= 3; }));
  ASSERT_EQ(count(0xF6), 0u) << "still in the first send wait";
  auto session = start_client({"hold", "4000"});
  ASSERT_TRUE(eventually([&] { return session->out() == "session\n"; })) << session->err();
  const auto stopped = now_seconds();
  ASSERT_TRUE(printed("No client connected")) << manager_->out();
  const auto started = now_seconds();
  EXPECT_EQ(session->wait(kGenerous), 0);
  std::string polls;
  for (const auto at : times_of(0xF7)) polls += " " + std::to_string(at);
  // The start follows the line at once, before this test sees it.
  const auto silent_until = started - 0.5;
  EXPECT_EQ(count_between(0xF7, stopped, silent_until), 0u)
      << "no report while stopped: stopped " << std::to_string(stopped) << ", started "
      << std::to_string(started) << ", polls" << polls;
  EXPECT_EQ(count_between(0x8F, stopped, silent_until), 0u);
  EXPECT_TRUE(lit_with(0x0E, started)) << manager_->out();
}

}  // namespace
