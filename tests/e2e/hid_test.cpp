/*
 * Starts the manager against a scripted bridge and judges it by three things: its printed lines,
 * its exit code and the bridge's record of the calls it received. Filters have to be stored before
 * the start, since the manager loads them then; after that a test waits for serving, acts through
 * clients inside the manager's network namespace, and mostly ends with stop. Output and record
 * grow while they are read, so conditions are polled with eventually, and order is checked by
 * comparing text positions within one snapshot.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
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
#include <utility>
#include <vector>

#include "../support/temp_folder.hpp"
#include "bridge_run.hpp"
#include "child_process.hpp"
#include "stored_filters.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// An upper limit on waiting for a child process to end, not a fixed delay: a child that ends
// sooner is not waited for any longer.
constexpr auto kGenerous = 60s;
const std::string kKeyboardLine = "🚀 Detected USB HID Device; ID: Some(305), Light Mode: Screen";
const std::string kMouseLine = "🚀 Detected USB HID Device; ID: Some(306), Light Mode: Music";
// The hex pair is the vendor and product id, 0x1A2B and 0xC5. The default keyboard has the same
// pair, so the interface number and usage are what tell the two filters apart.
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

  // Stores the filters of the simulator's three default devices where the
  // manager loads them from, as AddDeviceFilter would.
  // With `tables`, the first filter and the others are each moved into a
  // table file of their own.
  void store_default_filters(bool tables = false) {
    const auto dir = filter_store();
    fs::create_directories(dir);
    // Each key is vendor id, product id, usage page and usage as four hex digits apiece, followed
    // by the interface number: 1A2B, 00C5, FF60, 0061 and Some(2) make up the keyboard's. The
    // entries must stay in the order of sim_filters, because keys[i] is stored with filters[i].
    const std::vector<std::string> keys = {"1A2B00C5FF000001Some(3)", "1A2B00C5FF600061Some(2)",
                                           "1A2B00C6FF600061Some(1)"};
    const auto filters = hid_e2e::sim_filters(64);
    // Closed when the function returns, which releases LevelDB's lock on the folder; the manager
    // could not open the store while it is held.
    std::unique_ptr<leveldb::DB> store;
    const auto reopen = [&] {
      // The old handle has to go first: LevelDB locks the folder, so opening it a second time
      // while the first handle lives would fail.
      store.reset();
      leveldb::Options options;
      options.create_if_missing = true;
      leveldb::DB* raw = nullptr;
      ASSERT_TRUE(leveldb::DB::Open(options, dir.string(), &raw).ok());
      store.reset(raw);
    };
    reopen();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Opening a store moves its log into a table file. Reopening before the second Put therefore
      // leaves filter 0 alone in the first table.
      if (tables && i == 1) reopen();
      ASSERT_TRUE(
          store->Put(leveldb::WriteOptions(), keys[i], filters[i].SerializeAsString()).ok());
    }
    // Moves filters 1 and 2 out of the log into the second table; without it the store would hold
    // one table file and a log.
    if (tables) reopen();
  }

  fs::path filter_store() const { return home_ / "ondara_db" / "hid_filters_v2"; }

  // Starts the manager with a bridge script of `script` plus a record file,
  // once it has got past connecting the bridge's client. A loaded machine
  // can keep the bridge from listening within the manager's fixed 300 ms;
  // such a start is tried again.
  std::unique_ptr<ChildProcess> start_manager(const std::string& script = "") {
    return hid_e2e::start_with_bridge(ONDARA_MANAGER, home_, scratch_ / "bridge.txt", script,
                                      record_path(), kGenerous);
  }

  fs::path record_path() const { return scratch_ / "bridge-record.txt"; }

  std::string record() const {
    // The whole file is read again on each call, so a result is a snapshot; before the bridge has
    // created the file it is empty.
    std::ifstream in(record_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static bool serving(const ChildProcess& manager) {
    // Both conditions matter: the child must be running the manager's binary rather than a
    // launcher, and its SIGINT handler must be in place. Before that, the signal sent by stop
    // would kill it instead of ending it normally.
    return eventually([&] { return manager.runs(ONDARA_MANAGER) && manager.catches(SIGINT); });
  }

  static bool printed(const ChildProcess& manager, const std::string& line) {
    // The newline makes the match end where the line ends, so "ClientID:1" is not found in
    // "ClientID:12" and a half-written line does not count. Text in front of the match is allowed.
    return eventually([&] { return manager.out().find(line + "\n") != std::string::npos; });
  }

  // `argv` started inside the manager's network namespace.
  static std::unique_ptr<ChildProcess> in_namespace(const ChildProcess& manager,
                                                    const std::vector<std::string>& argv) {
    std::vector<std::string> command{"/usr/bin/nsenter", "--target", std::to_string(manager.pid())};
    // A network namespace created without root belongs to a user namespace, which has to be joined
    // along with it; the second option keeps the caller's user and group ids.
    if (::geteuid() != 0) command.insert(command.end(), {"--user", "--preserve-credentials"});
    command.push_back("--net");
    // Ends nsenter's own options, so that dashes in argv reach the started program.
    command.push_back("--");
    command.insert(command.end(), argv.begin(), argv.end());
    return std::make_unique<ChildProcess>(command);
  }

  // The AddDeviceFilter client, run inside the manager's network namespace.
  static std::string add_filters(const ChildProcess& manager, const std::string& report_count) {
    auto client = in_namespace(manager, {HID_CLIENT, report_count});
    // The client exits with 0 for a refused request too, and with 2 when it gets no session.
    // Whether the filters were accepted has to be read from the returned text.
    EXPECT_EQ(client->wait(kGenerous), 0) << client->err();
    return client->out();
  }

  static void stop(ChildProcess& manager) {
    // Call this once the manager is serving. Exit code 0 is what distinguishes a handled interrupt
    // from death by the signal.
    manager.send_signal(SIGINT);
    EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
  }

  fs::path home_;
  fs::path scratch_;
};

std::size_t position(const std::string& text, const std::string& line) {
  // Gives npos for a missing line, which is larger than any real offset, so a less-than comparison
  // alone does not show that the right-hand line exists.
  return text.find(line + "\n");
}

// The manager's output without the lines of the tasks that print beside the
// monitoring task, between any two of its lines: the default features and the
// server.
std::string without_concurrent_lines(const std::string& out) {
  // A marker anywhere in a line drops the whole line. A task that starts printing beside the
  // monitoring task needs its marker here, or the checks for adjacent lines become a matter of
  // timing.
  static const std::vector<std::string> markers = {
      "beat_host.exe", "frame_host.exe", "[MusicRhythm]",  "[RhythmClient]",
      "[ScreenLight]", "[ScreenClient]", "gRPC-Web server"};
  std::string kept;
  for (std::size_t at = 0; at < out.size();) {
    // Without a final newline find gives npos, which is cut to the text's size; at then becomes
    // size + 1 and ends the loop. Such a last line is kept with a newline added.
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

  // One copy serves all the order checks below, since offsets from different moments should not be
  // mixed.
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
  // The expected text is four lines in a row, which lines from other tasks could split in the raw
  // output.
  const auto main_flow_lines = without_concurrent_lines(out);
  EXPECT_THAT(main_flow_lines, HasSubstr("--- HID GRPC Start Device Monitoring Success ---\n"
                                         "✅ Start Device Monitoring Success!\n"
                                         "  -Client ID: 1\n"
                                         "  -Session ID: sim-*********\n"));
  // The bridge's id sim-session-1 has 13 characters and is printed as its first 4 and 9 asterisks,
  // so the full id must not appear here, although the bridge's record below does contain it.
  EXPECT_THAT(out, Not(HasSubstr("sim-session")));
  // The manager prints in decimal what the stored key holds in hex: 6699 is 0x1A2B, 197 is 0xC5,
  // 97 is 0x61 and 65376 is 0xFF60.
  EXPECT_THAT(out, HasSubstr("🚀 HID Filters: OndaraDeviceFilter { device_type: Keyboard, "
                             "vendor_id: 6699, product_id: 197, usage: 97, usage_page: 65376, "
                             "interface_number: Some(2), reports: [OndaraReport { report_id: 6, "
                             "report_count: 64, report_type: Feature }] }\n"));

  // The vendor channel's listener calls from a task of its own.
  EXPECT_TRUE(
      eventually([&] { return record().find(" ListenToReports path=") != std::string::npos; }));
  // Copied only after the wait above, because an earlier copy could lack the listener's call.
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
  // The record is read after the manager has ended, so a monitoring call made late would show up
  // here as well.
  EXPECT_THAT(record(), HasSubstr(" GetVersion"));
  EXPECT_THAT(record(), Not(HasSubstr("StartDeviceMonitoring")));
}

TEST_F(HidEndToEnd, AKeyboardAnnouncedAgainIsQueriedOnlyAfterItsOldObjectIsDestroyed) {
  store_default_filters();
  // The held-by-us event 3 is ignored; the event 4 then announces the
  // registered keyboard again while its light task streams.
  auto manager = start_manager(
      "item 0 client_info\nitem 0 arrivals\nitem 1500 events 3:keyboard:1 4:keyboard\n");
  ASSERT_TRUE(serving(*manager));
  const std::string destroyed = "💥 ID:Some(305) USB HID Device is destroyed";
  // Waiting for this line first does not settle the order; the positions compared below do.
  ASSERT_TRUE(printed(*manager, destroyed));
  ASSERT_TRUE(eventually([&] {
    const auto out = manager->out();
    const auto first = position(out, kKeyboardLine);
    // This test must come first: npos + 1 wraps to 0, and the second search would start over from
    // the beginning.
    return first != std::string::npos &&
           out.find(kKeyboardLine + "\n", first + 1) != std::string::npos;
  }));
  const auto out = manager->out();
  const auto second = out.find(kKeyboardLine + "\n", position(out, kKeyboardLine) + 1);
  // The keyboard line is printed once per query, so the second one has to lie behind the line
  // about the old object's end.
  EXPECT_LT(position(out, destroyed), second);
  EXPECT_THAT(out, Not(HasSubstr("ID: Some(0)")));
  stop(*manager);
}

TEST_F(HidEndToEnd, ASessionOpensWhileTheDevicesRestartOnABridgeThatHangs) {
  // No stored filters: the keyboard arrives through AddDeviceFilter while the
  // first session is open, so it is registered without being queried.
  auto manager = start_manager("device kbd keyboard silent_reads=hang\n");
  ASSERT_TRUE(serving(*manager));
  // Only a path at this point. The file is created further down, once the check that the keyboard
  // has not been queried is done.
  const auto release = scratch_ / "release";
  auto first = in_namespace(*manager, {HID_CLIENT, "64", release.string()});
  ASSERT_TRUE(printed(*manager,
                      "🚀 HID Filters: OndaraDeviceFilter { device_type: Keyboard, "
                      "vendor_id: 6699, product_id: 197, usage: 97, usage_page: "
                      "65376, interface_number: Some(2), reports: [OndaraReport { "
                      "report_id: 6, report_count: 64, report_type: Feature }] }"));
  // Has to be checked before the release file is written, because the end of the last session is
  // what triggers the first GetFeatureReport.
  EXPECT_THAT(record(), Not(HasSubstr("GetFeatureReport")));
  std::ofstream(release).put('\n');
  ASSERT_EQ(first->wait(kGenerous), 0) << first->err();

  // The last session's end restarts the keyboard, whose ID read never ends.
  ASSERT_TRUE(eventually([&] { return record().find("GetFeatureReport") != std::string::npos; }));
  // The keyboard's read is still hanging at this point, so a restart that blocked the server would
  // keep this client from its session.
  auto second = in_namespace(*manager, {HID_CLIENT, "open"});
  EXPECT_EQ(second->wait(kGenerous), 0) << second->err();
  EXPECT_EQ(second->out(), "session 2\n");
  // The second session's end starts the restart again.
  ASSERT_TRUE(printed(*manager, "[SessionManager] ✅ Session removed for client_id: 2"));
  EXPECT_TRUE(eventually([&] {
    const auto text = record();
    // The first and last positions differ only if there are at least two calls; with one they are
    // equal, and with none both are npos.
    return text.find("GetFeatureReport") != text.rfind("GetFeatureReport");
  }));
  stop(*manager);
}

// The lighting frames that the bridge got for the default keyboard, as the
// seconds of the monotonic clock and the command byte.
std::vector<std::pair<double, std::string>> keyboard_frames(const std::string& record) {
  std::vector<std::pair<double, std::string>> frames;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" SendFeatureReport ") == std::string::npos) continue;
    if (line.find("sim&keyboard") == std::string::npos) continue;
    const auto data = line.find(" data=06");
    if (data == std::string::npos) continue;
    // " data=06" is 8 characters long, so the two hex digits after it are the byte that follows
    // report id 6: " data=060e" gives "0e".
    const auto command = line.substr(data + 8, 2);
    // stod reads the time at the start of the line and stops at the first character that is not
    // part of the number. Frames with other command bytes are left out.
    if (command == "0e" || command == "0d") frames.emplace_back(std::stod(line), command);
  }
  return frames;
}

double monotonic_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The monotonic clock is shared by the processes of one machine, so this value can be compared
  // with the times in the bridge's record. 12 s and 500000000 ns give 12.5.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST_F(HidEndToEnd, ALightSetDuringAVendorPauseIsNotReplacedWhenThePauseEnds) {
  // The vendor channel's Start comes 6 s after its stream opened, that is
  // after AddDeviceFilter, and pauses the keyboard's frames for 5 s; the
  // client sets Music once the pause is seen.
  auto manager = start_manager("report vendor 6000 Start\n");
  ASSERT_TRUE(serving(*manager));
  const auto light_when = scratch_ / "light";
  const auto release = scratch_ / "release";
  // The ids and mi_02 match the keyboard's filter, and sim&keyboard is the part that
  // keyboard_frames looks for in the record.
  const std::string keyboard =
      "\\\\?\\hid#vid_1a2b&pid_00c5&mi_02#sim&keyboard#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  auto client = in_namespace(
      *manager, {HID_CLIENT, "light", keyboard, light_when.string(), release.string()});
  ASSERT_TRUE(eventually([&] { return client->out().find("started ") != std::string::npos; }));
  ASSERT_THAT(client->out(), HasSubstr("started 1\n"));
  ASSERT_TRUE(eventually([&] {
    const auto frames = keyboard_frames(record());
    // A pause shows as silence: with the last frame at 100.0 and the clock at 100.6 it has begun.
    // This relies on frames normally following each other in under half a second. The check for an
    // empty list also protects back().
    return !frames.empty() && monotonic_seconds() - frames.back().first > 0.5;
  }));
  std::ofstream(light_when).put('\n');
  ASSERT_TRUE(eventually([&] { return client->out().find("light 1\n") != std::string::npos; }))
      << client->out() << client->err();
  // Taken after the client has reported the change, so a frame with a later time was sent with the
  // new light already set.
  const double lit = monotonic_seconds();
  // Well past the end of the pause.
  ASSERT_TRUE(eventually([&] {
    const auto frames = keyboard_frames(record());
    // The 5 s pause began before lit, so it is over by lit + 5, and a frame later than that proves
    // that the sending resumed.
    return !frames.empty() && frames.back().first > lit + 5;
  }));
  const auto frames = keyboard_frames(record());
  // The light before the change sends 0e, which shows that the 0d expected below comes from the
  // client's setting and was not there from the start.
  EXPECT_EQ(frames.front().second, "0e");
  for (const auto& [at, command] : frames) {
    // Frames up to this moment are not judged, since one sent while the light was being set may
    // carry either command.
    if (at > lit) {
      EXPECT_EQ(command, "0d") << at - lit << " s after the light was set";
    }
  }
  std::ofstream(release).put('\n');
  EXPECT_EQ(client->wait(kGenerous), 0) << client->err();
  stop(*manager);
}

TEST_F(HidEndToEnd, AWebSessionWithPipelinedBytesEndsWhenItsClientCloses) {
  auto manager = start_manager();
  ASSERT_TRUE(serving(*manager));
  auto client = in_namespace(*manager, {"/usr/bin/python3", WEB_SESSION_CLIENT, "pipelined"});
  EXPECT_EQ(client->wait(kGenerous), 0) << client->err();
  EXPECT_EQ(client->out(), "session\n");
  // The first client of a fresh manager gets id 1. The line is waited for because the manager may
  // notice the closed connection only after the client has exited.
  EXPECT_TRUE(printed(*manager, "[MyOndaraManager] 🔓︎ Disconnected Connect ClientID:1"));
  EXPECT_TRUE(
      printed(*manager,
              "[MyOndaraManager] 🔓︎ No client connected, stopping device loop check status"));
  stop(*manager);
}

TEST_F(HidEndToEnd, BeyondItsBoundOfConnectionsTheManagerRefusesANewOneUntilRoomIsMade) {
  // The manager's bound on the connections it serves at once.
  constexpr int kBound = 4096;
  auto manager = start_manager();
  ASSERT_TRUE(serving(*manager));
  // The bound is handed to the client as an argument, so kBound has to follow the manager's own
  // limit: with a different value the client would expect the refusal at the wrong connection.
  auto client = in_namespace(
      *manager, {"/usr/bin/python3", WEB_SESSION_CLIENT, "bound", std::to_string(kBound)});
  EXPECT_EQ(client->wait(kGenerous), 0) << client->err();
  EXPECT_EQ(client->out(), "refused\nserved again\n");
  stop(*manager);
}

TEST_F(HidEndToEnd, BrokenMonitoringItemsAreSkippedAndTheStreamGoesOn) {
  store_default_filters();
  // The arrivals come last on purpose: the devices can only be detected if the stream is still
  // being read after the undecodable item, the empty one and the two events without a device.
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
  // One line for each of the two events, 1:- and 5:-, that name no device.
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
    // Counts the calls whatever device they are for, from a fresh copy of the record each time.
    const auto calls = record();
    std::size_t count = 0;
    for (auto at = calls.find(" SendFeatureReport "); at != std::string::npos;
         at = calls.find(" SendFeatureReport ", at + 1)) {
      ++count;
    }
    return count;
  };
  // Taken after the stream's end was printed, so the further calls come from tasks that outlived
  // it. Asking for more than 5 keeps a call already under way from satisfying the check.
  const auto before = frames();
  EXPECT_TRUE(eventually([&] { return frames() > before + 5; }));
  const auto out = manager.out();
  // Equal first and last positions mean that the line, already seen above, was printed exactly
  // once.
  EXPECT_EQ(out.find(kStopped), out.rfind(kStopped));
  // This sign starts the line that reports a destroyed device.
  EXPECT_THAT(out, Not(HasSubstr("💥")));
  stop(manager);
}

TEST_F(HidEndToEnd, AddDeviceFilterStoresTheFiltersAndRestartsMonitoring) {
  auto manager_process = start_manager();
  auto& manager = *manager_process;
  ASSERT_TRUE(serving(manager)) << manager.err();
  // 20000 is above the limit of 16383, so the request is refused. The valid one afterwards shows
  // that a refusal does not stop the manager from taking filters.
  EXPECT_EQ(add_filters(manager, "20000"),
            "status 3 Invalid report_count 20000: a report carries at most 16383 bytes after its "
            "id.\n");
  EXPECT_EQ(add_filters(manager, "64"), "reply 1 OK\n");
  // The two expected lines must be adjacent, hence the filtering. The total of 3 comes from the
  // second request alone, as the store was empty at the start.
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

TEST_F(HidEndToEnd, ADamagedFilterTableLeavesItsFiltersOutAndTheManagerGoesOn) {
  store_default_filters(true);
  std::vector<fs::path> tables;
  for (const auto& entry : fs::directory_iterator(filter_store())) {
    if (entry.path().extension() == ".ldb") tables.push_back(entry.path());
  }
  // LevelDB numbers its files upwards with zero-padded names, so the smallest path is the table
  // written first. Cut to 10 bytes it has lost its footer and cannot be read as a table.
  ASSERT_EQ(tables.size(), 2u);
  // The older table holds the first filter alone.
  fs::resize_file(*std::min_element(tables.begin(), tables.end()), 10);

  auto manager_process = start_manager();
  auto& manager = *manager_process;
  ASSERT_TRUE(serving(manager)) << manager.out() << manager.err();
  // Three filters were stored and one was in the cut table, which leaves 2.
  EXPECT_THAT(manager.out(), HasSubstr("✅ HID Update Filters Success; Total: 2\n"));
  // Standard error is read by a thread of its own: the line may land after
  // the serving line on standard output.
  EXPECT_TRUE(eventually([&] { return !manager.err().empty(); })) << manager.err();
  EXPECT_THAT(manager.err(), ::testing::StartsWith("Database error: "));
  EXPECT_THAT(manager.err(), Not(HasSubstr("Failed to open database")));
  // The vendor channel's ff00 filter is missing from the expected call, while the keyboard's and
  // the mouse's are passed on as usual.
  EXPECT_TRUE(eventually([&] {
    return record().find(
               " StartDeviceMonitoring filter=1a2b:00c5:ff60:0061:2 "
               "filter=1a2b:00c6:ff60:0061:1\n") != std::string::npos;
  })) << record();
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
  // Stored once for both cases, since the home folder outlives each manager. The second case
  // depends on it: without filters the manager does not call StartDeviceMonitoring, and the
  // scripted failure would never occur.
  store_default_filters();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto manager = start_manager(c.script);
    // No signal is sent here: the manager has to end by itself.
    EXPECT_EQ(manager->wait(kGenerous), 101) << manager->err();
    EXPECT_THAT(manager->err(), HasSubstr(c.line));
    // Both calls come before the server's start, so a failure in either must leave this line
    // unprinted.
    EXPECT_THAT(manager->out(), Not(HasSubstr("Attempting to start gRPC-Web server")));
  }
}

}  // namespace
