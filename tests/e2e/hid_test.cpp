#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_folder.hpp"
#include "child_process.hpp"
#include "stored_filters.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr auto kGenerous = 60s;
const std::string kKeyboardLine = "🚀 Detected USB HID Device; ID: Some(305), Light Mode: Screen";
const std::string kMouseLine = "🚀 Detected USB HID Device; ID: Some(306), Light Mode: Music";
const std::string kVendorLine = "🚀 (1A2B|00C5) Vendor Device is created and started to listen";
const std::string kStopped = "❌ HID GRPC Start Device Monitoring Task Stopped";

// The built manager with the simulated bridge, in a network namespace of its
// own with a temporary home folder.
class HidEndToEnd : public testing::Test {
 protected:
  HidEndToEnd() : home_(folder("home")), scratch_(folder("hid")) {}
  ~HidEndToEnd() override {
    fs::remove_all(home_);
    fs::remove_all(scratch_);
  }

  static fs::path folder(const std::string& prefix) {
    return test_support::make_temp_folder(prefix);
  }

  void store_default_filters() { hid_e2e::store_default_filters(home_); }

  // Starts the manager with a bridge script of `script` plus a record file,
  // once it has got past connecting the bridge's client. A loaded machine
  // can keep the bridge from listening within the manager's fixed 300 ms;
  // such a start is tried again.
  std::unique_ptr<ChildProcess> start_manager(const std::string& script = "") {
    const auto path = scratch_ / "bridge.txt";
    std::ofstream(path) << script << "\nrecord " << record_path().string() << "\n";
    for (int attempt = 1;; ++attempt) {
      auto manager = std::make_unique<ChildProcess>(
          isolated(home_.string(),
                   {"/usr/bin/env", "ONDARA_HIDBRIDGE_SCRIPT=" + path.string(), ONDARA_MANAGER}));
      std::optional<int> code;
      eventually([&] {
        code = manager->wait(0ms);
        return code || manager->out().find("✅ HID GRPC Connected\n") != std::string::npos;
      });
      const bool late_bridge =
          code && manager->err().find("Failed to connect to CommonHid") != std::string::npos;
      if (!late_bridge || attempt == 3) return manager;
      fs::remove(record_path());
    }
  }

  fs::path record_path() const { return scratch_ / "bridge-record.txt"; }

  std::string record() const {
    std::ifstream in(record_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  template <class Condition>
  static bool eventually(Condition condition) {
    for (auto deadline = std::chrono::steady_clock::now() + kGenerous;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (condition()) return true;
    }
    return condition();
  }

  static bool serving(const ChildProcess& manager) {
    return eventually([&] { return manager.runs(ONDARA_MANAGER) && manager.catches(SIGINT); });
  }

  static bool printed(const ChildProcess& manager, const std::string& line) {
    return eventually([&] { return manager.out().find(line + "\n") != std::string::npos; });
  }

  // The AddDeviceFilter client, run inside the manager's network namespace.
  static std::string add_filters(const ChildProcess& manager, const std::string& report_count) {
    std::vector<std::string> command{"/usr/bin/nsenter", "--target", std::to_string(manager.pid())};
    if (::geteuid() != 0) command.insert(command.end(), {"--user", "--preserve-credentials"});
    command.insert(command.end(), {"--net", "--", HID_CLIENT, report_count});
    ChildProcess client(command);
    EXPECT_EQ(client.wait(kGenerous), 0) << client.err();
    return client.out();
  }

  static void stop(ChildProcess& manager) {
    manager.send_signal(SIGINT);
    EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
  }

  fs::path home_;
  fs::path scratch_;
};

std::size_t position(const std::string& text, const std::string& line) {
  return text.find(line + "\n");
}

// The manager's output without the lines of the tasks that print beside the
// monitoring task, between any two of its lines: the default features and the
// server.
std::string without_concurrent_lines(const std::string& out) {
  static const std::vector<std::string> markers = {
      "beat_host.exe", "frame_host.exe", "[MusicRhythm]",  "[RhythmClient]",
      "[ScreenLight]", "[ScreenClient]", "gRPC-Web server"};
  std::string kept;
  for (std::size_t at = 0; at < out.size();) {
    const auto end = std::min(out.find('\n', at), out.size());
    const auto line = out.substr(at, end - at);
    const bool concurrent = std::any_of(markers.begin(), markers.end(), [&](const auto& marker) {
      return line.find(marker) != std::string::npos;
    });
    if (!concurrent) kept += line + "\n";
    at = end + 1;
  }
  return kept;
}

TEST_F(HidEndToEnd, StoredFiltersBringTheSimulatedDevicesUpInTheStartUpOrder) {
  store_default_filters();
  auto manager_process = start_manager();
  auto& manager = *manager_process;
  ASSERT_TRUE(serving(manager)) << manager.err();
  ASSERT_TRUE(printed(manager, kKeyboardLine)) << manager.out() << manager.err();
  ASSERT_TRUE(printed(manager, kMouseLine)) << manager.out();
  ASSERT_TRUE(printed(manager, kVendorLine)) << manager.out();

  const auto out = manager.out();
  const std::vector<std::string> in_order = {
      "✅ HID GRPC Connected",
      "✅ HID Update Filters Success; Total: 3",
      "--- HID GRPC Version ---",
      "🔍 Getting HID GRPC Version...",
      "✅ Get Version Success!",
      "   -Base Version: 2.4.1",
      "   -Git Hash: c0ffee1",
      "   -Full Version: 2.4.1-c0ffee1",
      "Attempting to start gRPC-Web server on 127.0.0.1:6015",
  };
  for (std::size_t i = 0; i + 1 < in_order.size(); ++i) {
    ASSERT_NE(position(out, in_order[i]), std::string::npos) << in_order[i] << "\n" << out;
    EXPECT_LT(position(out, in_order[i]), position(out, in_order[i + 1])) << in_order[i];
  }
  const auto main_flow_lines = without_concurrent_lines(out);
  EXPECT_THAT(main_flow_lines, HasSubstr("--- HID GRPC Start Device Monitoring Success ---\n"
                                         "✅ Start Device Monitoring Success!\n"
                                         "  -Client ID: 1\n"
                                         "  -Session ID: sim-*********\n"));
  EXPECT_THAT(out, Not(HasSubstr("sim-session")));
  EXPECT_THAT(out, HasSubstr("🚀 HID Filters: OndaraDeviceFilter { device_type: Keyboard, "
                             "vendor_id: 6699, product_id: 197, usage: 97, usage_page: 65376, "
                             "interface_number: Some(2), reports: [OndaraReport { report_id: 6, "
                             "report_count: 64, report_type: Feature }] }\n"));

  // The vendor channel's listener calls from a task of its own.
  EXPECT_TRUE(
      eventually([&] { return record().find(" ListenToReports path=") != std::string::npos; }));
  const auto calls = record();
  EXPECT_LT(calls.find(" GetVersion"), calls.find(" StartDeviceMonitoring"));
  EXPECT_THAT(calls, HasSubstr(" StartDeviceMonitoring filter=1a2b:00c5:ff00:0001:3 "
                               "filter=1a2b:00c5:ff60:0061:2 filter=1a2b:00c6:ff60:0061:1\n"));
  EXPECT_THAT(calls, HasSubstr(" session_id=sim-session-1"));
  stop(manager);
}

TEST_F(HidEndToEnd, WithoutStoredFiltersNoMonitoringStreamIsOpened) {
  auto manager_process = start_manager();
  auto& manager = *manager_process;
  ASSERT_TRUE(serving(manager)) << manager.err();
  ASSERT_TRUE(printed(manager, "   -Full Version: 2.4.1-c0ffee1"));
  EXPECT_THAT(manager.out(), HasSubstr("✅ HID Update Filters Success; Total: 0\n"));
  stop(manager);
  EXPECT_THAT(record(), HasSubstr(" GetVersion"));
  EXPECT_THAT(record(), Not(HasSubstr("StartDeviceMonitoring")));
}

TEST_F(HidEndToEnd, BrokenMonitoringItemsAreSkippedAndTheStreamGoesOn) {
  store_default_filters();
  auto manager_process = start_manager(
      "item 0 client_info\nitem 0 raw 0805\nitem 0 empty\nitem 0 events 1:- 5:-\nitem 0 "
      "arrivals\n");
  auto& manager = *manager_process;
  ASSERT_TRUE(serving(manager)) << manager.err();
  ASSERT_TRUE(printed(manager, kKeyboardLine)) << manager.out() << manager.err();
  const auto err = manager.err();
  EXPECT_THAT(err, HasSubstr("❌ HID GRPC Failed to Decode Start Device Monitoring Response: "
                             "failed to decode Protobuf message: "));
  EXPECT_THAT(err, HasSubstr("❌ HID GRPC Failed to Get Start Device Monitoring Response\n"));
  EXPECT_THAT(err, HasSubstr("❌ Failed to Get Device\n❌ Failed to Get Device\n"));
  EXPECT_THAT(manager.out(), Not(HasSubstr(kStopped)));
  stop(manager);
}

TEST_F(HidEndToEnd, TheBridgeEndingItsStreamLeavesTheDevicesRegistered) {
  store_default_filters();
  auto manager_process = start_manager("monitor_end 2\n");
  auto& manager = *manager_process;
  ASSERT_TRUE(serving(manager)) << manager.err();
  ASSERT_TRUE(printed(manager, kStopped)) << manager.out() << manager.err();
  ASSERT_TRUE(printed(manager, kKeyboardLine)) << manager.out();
  // The keyboard's light task still sends its frames afterwards.
  const auto frames = [&] {
    const auto calls = record();
    std::size_t count = 0;
    for (auto at = calls.find(" SendFeatureReport "); at != std::string::npos;
         at = calls.find(" SendFeatureReport ", at + 1)) {
      ++count;
    }
    return count;
  };
  const auto before = frames();
  EXPECT_TRUE(eventually([&] { return frames() > before + 5; }));
  const auto out = manager.out();
  EXPECT_EQ(out.find(kStopped), out.rfind(kStopped));
  EXPECT_THAT(out, Not(HasSubstr("💥")));
  stop(manager);
}

TEST_F(HidEndToEnd, AddDeviceFilterStoresTheFiltersAndRestartsMonitoring) {
  auto manager_process = start_manager();
  auto& manager = *manager_process;
  ASSERT_TRUE(serving(manager)) << manager.err();
  EXPECT_EQ(add_filters(manager, "20000"),
            "status 3 Invalid report_count 20000: a report carries at most 16383 bytes after its "
            "id.\n");
  EXPECT_EQ(add_filters(manager, "64"), "reply 1 OK\n");
  const auto out = without_concurrent_lines(manager.out());
  EXPECT_THAT(out,
              HasSubstr("✅ HID Filters Inserted Successfully, Wait to Update Device Filters...\n"
                        "✅ HID Update Filters Success; Total: 3\n"));
  EXPECT_THAT(record(), HasSubstr(" StartDeviceMonitoring filter=1a2b:00c5:ff00:0001:3 "
                                  "filter=1a2b:00c5:ff60:0061:2 filter=1a2b:00c6:ff60:0061:1\n"));
  // The devices arrived while the client's session was open; they start once it has gone.
  ASSERT_TRUE(printed(manager, kKeyboardLine)) << manager.out() << manager.err();
  EXPECT_TRUE(printed(manager, kVendorLine));
  stop(manager);
}

TEST_F(HidEndToEnd, ABridgeThatFailsTheVersionOrTheMonitoringStartEndsTheManager) {
  struct Case {
    std::string script;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"fail GetVersion UNAVAILABLE down",
       "❌ HID GRPC Get Version Response is None: Status { code: Unavailable, message: \"down\""},
      {"fail StartDeviceMonitoring INTERNAL broken",
       "❌ HID GRPC Failed to Start Device Monitoring: Status { code: Internal, message: "
       "\"broken\""},
  };
  store_default_filters();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto manager = start_manager(c.script);
    EXPECT_EQ(manager->wait(kGenerous), 101) << manager->err();
    EXPECT_THAT(manager->err(), HasSubstr(c.line));
    EXPECT_THAT(manager->out(), Not(HasSubstr("Attempting to start gRPC-Web server")));
  }
}

}  // namespace
