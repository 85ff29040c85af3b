#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
using ::testing::Not;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test_support::kGenerous;
const std::string kBlePath =
    "\\\\?\\hid#vid_1a2b&pid_00b5&mi_00#sim&ble#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const std::string kDetected = "🚀 Detected BT HID Device; ID: Some(307)";
const std::string kVendorStart = "🔍 HID BLE Device Receive Vendor Commond: Start";

// The Write data of the device's filter (report id 6, 20 bytes after it) in
// hexadecimal: the report id, `data`, then zeros.
std::string report_hex(const std::string& data) {
  auto hex = "06" + data;
  hex.resize(42, '0');
  return hex;
}
const std::string kInit = report_hex("77");
const std::string kIdQuery = report_hex("558f00000000000070");
const std::string kModeQuery = report_hex("558700000000000078");

// One Write as the bridge recorded it: when it came (monotonic clock) and its
// data in hexadecimal.
struct Write {
  Clock::time_point at;
  std::string data;
  bool lights() const { return data.starts_with("06560c"); }
};

// The built manager with the simulated bridge playing one BLE keyboard, in a
// network namespace of its own with a temporary home folder.
class BleEndToEnd : public testing::Test {
 protected:
  BleEndToEnd()
      : home_(test_support::make_temp_folder("home")),
        scratch_(test_support::make_temp_folder("ble")) {
    store_ble_filter();
  }
  ~BleEndToEnd() override {
    fs::remove_all(home_);
    fs::remove_all(scratch_);
  }

  // The BLE keyboard's filter, where the manager loads it from.
  void store_ble_filter() {
    const auto filter = hid_e2e::sim_filter(ondara_manager::Ble, 0xB5, 0x01, 0xFF55, 0, 6, 20,
                                            ondara_manager::Output);
    ASSERT_TRUE(hid_e2e::store_filters(home_, {{"1A2B00B5FF550001Some(0)", filter}}));
  }

  // Starts the manager with a bridge script that declares the BLE keyboard
  // with `settings` and adds `lines`, and waits until it serves.
  std::unique_ptr<ChildProcess> start_manager(const std::string& settings = "",
                                              const std::string& lines = "") {
    auto manager = hid_e2e::start_with_bridge(ONDARA_MANAGER, home_, scratch_ / "bridge.txt",
                                              "device ble ble " + settings + "\n" + lines,
                                              record_path(), kGenerous);
    EXPECT_TRUE(eventually([&] { return manager->catches(SIGINT); })) << manager->err();
    return manager;
  }

  fs::path record_path() const { return scratch_ / "bridge-record.txt"; }
  // The bridge's record without its light reports, for failure messages.
  std::string calls_but_light() const {
    std::ifstream in(record_path());
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" Write ") == std::string::npos ||
          line.find("data=06560c") == std::string::npos) {
        kept += line.substr(0, 80) + "\n";
      }
    }
    return kept;
  }

  // The Writes recorded so far, in order.
  std::vector<Write> writes() const {
    std::ifstream in(record_path());
    std::vector<Write> found;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      double seconds = 0;
      std::string method;
      std::string path;
      std::string data;
      if (!(words >> seconds >> method >> path >> data) || method != "Write") continue;
      found.push_back({Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(seconds))),
                       data.substr(data.find('=') + 1)});
    }
    return found;
  }
  std::vector<Write> writes_of(const std::string& data) const {
    auto all = writes();
    std::erase_if(all, [&](const Write& w) { return w.data != data; });
    return all;
  }
  std::vector<Write> light_writes(Clock::time_point after = {}) const {
    auto all = writes();
    std::erase_if(all, [&](const Write& w) { return !w.lights() || w.at <= after; });
    return all;
  }

  static std::size_t count(const std::string& text, const std::string& line) {
    std::size_t found = 0;
    for (auto at = text.find(line + "\n"); at != std::string::npos; at = text.find(line, at + 1)) {
      ++found;
    }
    return found;
  }

  // Waits until `line` has been printed `times` times and gives the moment
  // it saw the last one.
  static std::optional<Clock::time_point> printed(const ChildProcess& manager,
                                                  const std::string& line, std::size_t times = 1) {
    if (!eventually([&] { return count(manager.out(), line) >= times; })) return std::nullopt;
    return Clock::now();
  }

  // A session client in the manager's namespace that switches the loop
  // check of the BLE keyboard and keeps its session for `hold`.
  static std::unique_ptr<ChildProcess> session_client(const ChildProcess& manager, bool loop_check,
                                                      std::chrono::milliseconds hold) {
    std::vector<std::string> command{"/usr/bin/nsenter", "--target", std::to_string(manager.pid())};
    if (::geteuid() != 0) command.insert(command.end(), {"--user", "--preserve-credentials"});
    command.insert(command.end(), {"--net", "--", BLE_CLIENT, kBlePath, loop_check ? "1" : "0",
                                   std::to_string(hold.count())});
    return std::make_unique<ChildProcess>(command);
  }

  static void stop(ChildProcess& manager) {
    manager.send_signal(SIGINT);
    EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
  }

  // Every two light writes after `after` lie about one frame pause apart:
  // 20 ms plus the Write call, never much less.
  void expect_paced(Clock::time_point after) const {
    const auto lights = light_writes(after);
    ASSERT_GE(lights.size(), 10U);
    std::vector<Clock::duration> gaps;
    for (std::size_t i = 1; i < lights.size(); ++i) gaps.push_back(lights[i].at - lights[i - 1].at);
    std::sort(gaps.begin(), gaps.end());
    // The bridge stamps each call when it gets it, a little after it left.
    EXPECT_GE(gaps.front(), 10ms);
    EXPECT_GE(gaps[gaps.size() / 2], 19ms);
    EXPECT_LE(gaps[gaps.size() / 2], 100ms);
  }

  fs::path home_;
  fs::path scratch_;
};

std::vector<std::string> data_of(const std::vector<Write>& writes) {
  std::vector<std::string> data;
  for (const auto& w : writes) data.push_back(w.data);
  return data;
}

TEST_F(BleEndToEnd, AnArrivingDeviceIsGreetedAskedLitAtItsPaceAndDestroyedOnRemoval) {
  // Removed after 5 s; its arrival again 1.5 s later shows that time passed.
  auto manager = start_manager(
      "", "item 0 client_info\nitem 0 arrivals\nitem 5000 events 2:ble\nitem 6500 events 1:ble\n");
  ASSERT_TRUE(printed(*manager, kDetected)) << manager->out() << manager->err();
  ASSERT_TRUE(eventually([&] { return light_writes().size() >= 30; }));

  // Greeting, ID query, light-mode query, then Screen light reports.
  auto first = data_of(writes());
  first.resize(4);
  EXPECT_EQ(first[0], kInit);
  EXPECT_EQ(first[1], kIdQuery);
  EXPECT_EQ(first[2], kModeQuery);
  EXPECT_TRUE(first[3].starts_with("06560c0e")) << first[3];
  for (const auto& light : light_writes()) {
    ASSERT_TRUE(light.data.starts_with("06560c0e")) << light.data;
    // No more than the three colour bytes follow the source byte.
    EXPECT_EQ(light.data.substr(14), std::string(28, '0')) << light.data;
  }
  expect_paced(light_writes().front().at);

  const auto destroyed = printed(*manager, "💥 ID:Some(307) BLE HID Device is destroyed");
  ASSERT_TRUE(destroyed) << manager->out();
  EXPECT_EQ(count(manager->out(), kDetected), 1U);
  ASSERT_TRUE(eventually([&] { return writes_of(kInit).size() >= 2; })) << calls_but_light();
  const auto arrived_again = writes_of(kInit)[1].at;
  // Nothing went out from the removal until the new object's greeting, but
  // for a write that was on its way as the device stopped.
  for (const auto& w : writes()) {
    EXPECT_FALSE(w.at > *destroyed + 300ms && w.at < arrived_again) << w.data;
  }
  const auto asked_before = [&](const std::string& query) {
    const auto all = writes_of(query);
    return std::count_if(all.begin(), all.end(),
                         [&](const Write& w) { return w.at < arrived_again; });
  };
  EXPECT_EQ(asked_before(kIdQuery), 1);
  EXPECT_EQ(asked_before(kModeQuery), 1);
  stop(*manager);
}

TEST_F(BleEndToEnd, AMusicDeviceGetsFourteenBytesOfPackedLevelsAtTheSamePace) {
  auto manager = start_manager("mode=music");
  ASSERT_TRUE(printed(*manager, kDetected)) << manager->out() << manager->err();
  ASSERT_TRUE(eventually([&] { return light_writes().size() >= 30; }));
  for (const auto& light : light_writes()) {
    ASSERT_TRUE(light.data.starts_with("06560c0d")) << light.data;
    EXPECT_EQ(light.data.substr(30), std::string(12, '0')) << light.data;
  }
  // The beat companion's levels reach the device.
  EXPECT_TRUE(eventually([&] {
    const auto lights = light_writes();
    return lights.back().data.substr(8, 22) != std::string(22, '0');
  }));
  expect_paced(light_writes().front().at);
  stop(*manager);
}

TEST_F(BleEndToEnd, ADeviceReadyAgainAfterNotReadyIsAskedItsModeAgainButNotItsId) {
  auto manager = start_manager("", "report ble 1500 0688\n");
  ASSERT_TRUE(printed(*manager, kDetected)) << manager->out() << manager->err();
  ASSERT_TRUE(eventually([&] { return writes_of(kModeQuery).size() == 2; })) << manager->out();
  const auto asked_again = writes_of(kModeQuery).back().at;
  EXPECT_TRUE(eventually([&] { return light_writes(asked_again).size() >= 5; }));
  EXPECT_EQ(writes_of(kIdQuery).size(), 1U);
  EXPECT_EQ(count(manager->out(), kDetected), 1U);
  // The second cycle greeted the device before it asked.
  const auto greetings = writes_of(kInit);
  ASSERT_GE(greetings.size(), 2U);
  EXPECT_LT(greetings[1].at, asked_again);
  stop(*manager);
}

TEST_F(BleEndToEnd, AVendorCommandPausesTheDeviceAndWithoutLoopCheckBringsBothTasksBack) {
  auto manager = start_manager("", "report ble 2500 Start\n");
  const auto command = printed(*manager, kVendorStart);
  ASSERT_TRUE(command) << manager->out() << manager->err();
  ASSERT_TRUE(eventually([&] {
    const auto lights = light_writes(*command + 4500ms);
    return lights.size() >= 5 && !writes_of(kInit).empty() && writes_of(kInit).back().at > *command;
  })) << manager->out();
  // Nothing at all went out from shortly after the command until the restarts.
  for (const auto& w : writes()) {
    EXPECT_FALSE(w.at > *command + 300ms && w.at < *command + 4500ms) << w.data;
  }
  const auto regreeted = writes_of(kInit).back().at;
  EXPECT_GE(regreeted, *command + 4500ms);
  stop(*manager);
}

TEST_F(BleEndToEnd, AVendorCommandUnderTheLoopCheckBringsOnlyTheLightBack) {
  auto manager = start_manager("", "report ble 3000 Start\n");
  ASSERT_TRUE(printed(*manager, kDetected)) << manager->out() << manager->err();
  auto client = session_client(*manager, true, 20s);
  ASSERT_TRUE(eventually([&] { return client->out().find("reply 1 OK\n") != std::string::npos; }))
      << client->out() << client->err();
  // The loop check started the device again inside the session; its stream's
  // Start comes three seconds later.
  const auto seen_before = count(manager->out(), kVendorStart);
  const auto command = printed(*manager, kVendorStart, seen_before + 1);
  ASSERT_TRUE(command) << manager->out();
  ASSERT_TRUE(eventually([&] { return light_writes(*command + 4500ms).size() >= 5; }))
      << manager->out() << calls_but_light();
  // Light writes from past the window show that it is over.
  ASSERT_TRUE(eventually([&] { return !light_writes(*command + 6500ms).empty(); }));
  for (const auto& greeting : writes_of(kInit)) {
    EXPECT_FALSE(greeting.at > *command + 300ms && greeting.at < *command + 6500ms)
        << "a greeting while the loop check keeps the init task off";
  }
  // When the session goes, the device is started again and greeted.
  const auto greeted = writes_of(kInit).size();
  ASSERT_EQ(client->wait(kGenerous), 0) << client->err();
  EXPECT_TRUE(eventually([&] { return writes_of(kInit).size() > greeted; })) << manager->out();
  stop(*manager);
}

// The ready report comes after the first cycle's look at the device: the
// next cycle, which finds it ready, asks its mode too, and the device is lit.
TEST_F(BleEndToEnd, ADeviceReadyAfterItsFirstLookIsAskedItsModeInTheNextCycleAndLit) {
  auto manager = start_manager("ready_delay=500");
  ASSERT_TRUE(printed(*manager, kDetected)) << manager->out() << manager->err();
  ASSERT_TRUE(eventually([&] { return light_writes().size() >= 5; }))
      << manager->out() << calls_but_light();
  const auto greetings = writes_of(kInit);
  const auto modes = writes_of(kModeQuery);
  ASSERT_GE(greetings.size(), 2U);
  ASSERT_EQ(modes.size(), 1U);
  EXPECT_GT(modes[0].at, greetings[1].at);
  EXPECT_TRUE(light_writes().front().data.starts_with("06560c0e"));
  stop(*manager);
}

TEST_F(BleEndToEnd, ALateReplyAnswersTheNextQuery) {
  // The first ID reply comes after its transaction gave up, the mode reply at
  // once, the second ID query gets none of its own.
  auto manager = start_manager("reply_delays=1000,20,none");
  ASSERT_TRUE(printed(*manager, "🚀 Detected BT HID Device; ID: None"))
      << manager->out() << manager->err();
  EXPECT_TRUE(eventually([&] { return light_writes().size() >= 5; }));
  ASSERT_TRUE(printed(*manager, kDetected)) << manager->out();
  EXPECT_EQ(writes_of(kIdQuery).size(), 2U);
  EXPECT_EQ(writes_of(kModeQuery).size(), 1U);
  const auto out = manager->out();
  EXPECT_LT(out.find("ID: None"), out.find(kDetected));
  stop(*manager);
}

TEST_F(BleEndToEnd, AReportTooShortToReadIsPassedOverAndTheRepliesStillAnswer) {
  auto manager = start_manager("", "report ble 0 06\nreport ble 0 05\n");
  ASSERT_TRUE(printed(*manager, kDetected)) << manager->out() << manager->err();
  EXPECT_TRUE(eventually([&] { return light_writes().size() >= 5; }));
  EXPECT_THAT(manager->out(), Not(HasSubstr("ID: None")));
  stop(*manager);
}

}  // namespace
