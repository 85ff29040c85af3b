/*
 * Drives the simulated HID bridge through its gRPC service: the device monitoring stream, feature
 * report exchanges, input report streams, scripted failures and the record of calls. A test calls
 * start with a script, which launches a simulator and sets stub_; monitor, send_feature,
 * get_feature and query all work on that stub, so start has to come first. A device is addressed
 * by its path, and a feature read is answered according to the last command sent to that device.
 * Scripts that must be refused run in a Simulator of their own, since it exits instead of serving.
 */
#include <gmock/gmock.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expected>
#include <regex>
#include <sstream>

#include "hid.grpc.pb.h"
#include "simulator.hpp"

namespace companions_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kConnectTimeout = 30s;
constexpr std::uint16_t kHidPort = 3838;
// These paths must match the default devices' paths exactly: they are compared with the monitoring
// events and sent back to address calls. The number after mi_ equals the interface number in
// default_filters, 2 for this keyboard.
constexpr std::string_view kKeyboardPath =
    "\\\\?\\hid#vid_1a2b&pid_00c5&mi_02#sim&keyboard#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr std::string_view kMousePath =
    "\\\\?\\hid#vid_1a2b&pid_00c6&mi_01#sim&mouse#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr std::string_view kVendorPath =
    "\\\\?\\hid#vid_1a2b&pid_00c5&mi_03#sim&vendor#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Builds a string from numbers, so zero bytes stay in it; a string built from a literal would stop
// at the first zero. Values from 0 to 255 each become one byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

hid::MonitoringFilter filter(std::uint32_t vendor_id, std::uint32_t product_id,
                             std::uint32_t usage_page, std::uint32_t usage,
                             std::optional<std::int32_t> interface_number) {
  hid::MonitoringFilter result;
  result.set_vendor_id(vendor_id);
  result.set_product_id(product_id);
  result.set_usage_page(usage_page);
  result.set_usage(usage);
  // The field is set only when a number is given. Left unset it matches every interface, which
  // differs from asking for interface 0.
  if (interface_number) result.set_interface_number(*interface_number);
  return result;
}

// The filters of the default devices, as the README gives them.
hid::StartDeviceMonitoringRequest default_filters() {
  hid::StartDeviceMonitoringRequest request;
  *request.add_filters() = filter(0x1A2B, 0x00C5, 0xFF60, 0x61, 2);
  *request.add_filters() = filter(0x1A2B, 0x00C6, 0xFF60, 0x61, 1);
  *request.add_filters() = filter(0x1A2B, 0x00C5, 0xFF00, 0x01, 3);
  return request;
}

// A report call's request as the manager fills it once it has its session.
template <class Request>
Request report_request(std::string_view path, std::string data) {
  // One template serves the send and the read, whose request types are distinct but have the same
  // setters. The session id is the one that the first monitoring stream of an unscripted simulator
  // receives; several tests send it without opening a stream.
  Request request;
  request.set_path(std::string(path));
  request.set_data(std::move(data));
  request.set_session_id("sim-session-1");
  return request;
}

// A channel of its own connections: channels to one address share them by
// default, and one to a killed simulator may still look ready for a moment.
std::shared_ptr<grpc::Channel> unshared_channel() {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Short reconnect waits, 20ms at first and at most 100ms, let the channel find a simulator soon
  // after it begins to listen. gRPC's own first wait is about a second.
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(kHidPort),
                                   grpc::InsecureChannelCredentials(), arguments);
}

// A temporary file for a record, removed at the end of the test.
class RecordFile {
 public:
  RecordFile() {
    path_ = (std::filesystem::temp_directory_path() / "hid-record-XXXXXX").string();
    // mkstemp fills in the X characters inside path_ itself and creates the file; the descriptor
    // is not needed afterwards.
    close(mkstemp(path_.data()));
  }
  ~RecordFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

  // The record's lines without their time stamps.
  std::vector<std::string> calls() const {
    // Cuts each line after its first space: "12.345678 Write path=x" becomes "Write path=x". A
    // line without a space stays whole, because npos + 1 wraps to 0.
    std::vector<std::string> lines;
    std::istringstream text(read_file(path_));
    for (std::string line; std::getline(text, line);)
      lines.push_back(line.substr(line.find(' ') + 1));
    return lines;
  }

 private:
  std::string path_;
};

// Holds one simulator and the stub connected to it. Both are replaced by each call of start, so a
// test can run several scripts one after another.
class HidBridgeSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string network_error = enter_private_network();
    if (!network_error.empty()) GTEST_SKIP() << network_error;
  }

  hid::HidService::Stub& start(std::string_view script = {}) {
    // The old Simulator is destroyed before the new one is built, which matters because both use
    // the same port. The channel is new each time and stays alive through the stub. A reference
    // returned by an earlier start is no longer valid after this.
    simulator_.emplace("hidbridge_host.exe", "ONDARA_HIDBRIDGE_SCRIPT", script);
    auto channel = unshared_channel();
    EXPECT_TRUE(connects_within(*channel, kConnectTimeout)) << simulator_->error_output();
    stub_ = hid::HidService::NewStub(channel);
    return *stub_;
  }

  // Reads the monitoring stream until it ends or `count` items are in.
  std::vector<hid::MonitoringResponse> monitor(const hid::StartDeviceMonitoringRequest& request,
                                               std::size_t count, grpc::Status* status = nullptr) {
    grpc::ClientContext context;
    auto reader = stub_->StartDeviceMonitoring(&context, request);
    std::vector<hid::MonitoringResponse> items;
    hid::MonitoringResponse item;
    while (items.size() < count && reader->Read(&item)) items.push_back(item);
    // Finish waits for the server to end the stream. Callers that pass a status therefore ask for
    // 100 items, more than their scripts send, so that the loop ends with the stream. Callers
    // without a status cancel it once they have enough items.
    if (status) {
      *status = reader->Finish();
    } else {
      context.TryCancel();
    }
    return items;
  }

  // Returns the status unchecked, so that tests of scripted failures can look at its code and
  // message.
  grpc::Status send_feature(std::string_view path, std::string data) {
    grpc::ClientContext context;
    hid::SendFeatureReportResponse response;
    return stub_->SendFeatureReport(
        &context, report_request<hid::SendFeatureReportRequest>(path, data), &response);
  }

  // The first byte of data is the report id, and its length sets how long the reply may be. A call
  // that succeeds with no data gives an empty string, which is distinct from an error.
  std::expected<std::string, grpc::Status> get_feature(std::string_view path, std::string data) {
    grpc::ClientContext context;
    hid::FeatureReportResponse response;
    auto status = stub_->GetFeatureReport(
        &context, report_request<hid::GetFeatureReportRequest>(path, data), &response);
    if (!status.ok()) return std::unexpected(status);
    return response.data();
  }

  // One command exchange as a USB device takes it: the encoded one-byte
  // command in report 6 of `count` bytes, then the read of that report.
  std::string query(std::string_view path, std::uint8_t command, std::size_t count = 64) {
    // The command sits at index 0 and its bitwise complement at index 7. With the report id in
    // front they become bytes 1 and 8: command 0x8F with a count of 9 is sent as 06 8f 00 00 00 00
    // 00 00 70 00.
    std::string frame(9, '\0');
    frame[0] = static_cast<char>(command);
    frame[7] = static_cast<char>(~command);
    std::string sent = "\x06" + frame;
    // Pads with zeros or cuts to the report id plus count bytes. A count below 8 cuts off the
    // complement, and the simulator still answers such a command.
    sent.resize(count + 1, '\0');
    EXPECT_TRUE(send_feature(path, sent).ok());
    // The read asks for the same report and length as the write, so a count of 64 can bring back
    // 65 bytes.
    auto reply = get_feature(path, "\x06" + std::string(count, '\0'));
    EXPECT_TRUE(reply) << reply.error().error_message();
    // After a failed read the test is already marked as failed, and the empty string lets the
    // caller's comparison run on.
    return reply.value_or("");
  }

  std::optional<Simulator> simulator_;
  std::unique_ptr<hid::HidService::Stub> stub_;
};

TEST_F(HidBridgeSimulator, MonitoringSendsClientInfoFirstThenTheDefaultDevicesThatPassTheFilters) {
  start();
  struct Case {
    std::string_view name;
    hid::StartDeviceMonitoringRequest request;
    std::vector<std::string_view> paths;
  };
  hid::StartDeviceMonitoringRequest keyboard_only;
  *keyboard_only.add_filters() = filter(0x1A2B, 0x00C5, 0xFF60, 0x61, std::nullopt);
  hid::StartDeviceMonitoringRequest wrong_interface;
  *wrong_interface.add_filters() = filter(0x1A2B, 0x00C5, 0xFF60, 0x61, 1);
  hid::StartDeviceMonitoringRequest usage_page_only;
  usage_page_only.add_filters()->set_usage_page(0xFF60);
  // A field left out of a filter does not restrict it: usage page 0xFF60 alone finds keyboard and
  // mouse but not the vendor interface, whose page is 0xFF00. A request with no filters matches no
  // device.
  std::vector<Case> cases = {
      {"the documented filters", default_filters(), {kKeyboardPath, kMousePath, kVendorPath}},
      {"any interface", keyboard_only, {kKeyboardPath}},
      {"another interface", wrong_interface, {}},
      {"only a usage page", usage_page_only, {kKeyboardPath, kMousePath}},
      {"no filters", {}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto items = monitor(cases[i].request, 2);
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0].has_client_info());
    // All cases share one simulator, which numbers its monitoring streams from 1, so case i gets
    // client i + 1 and the matching session id. Restarting it inside the loop would break this.
    EXPECT_EQ(items[0].client_info().client_id(), i + 1);
    EXPECT_EQ(items[0].client_info().session_id(), "sim-session-" + std::to_string(i + 1));
    // The device list is sent even when nothing matches, so reading two items does not hang for
    // the cases with no paths.
    ASSERT_TRUE(items[1].has_device_event_list());
    std::vector<std::string_view> paths;
    for (const auto& event : items[1].device_event_list().events()) {
      EXPECT_EQ(event.event_type(), 1);
      paths.push_back(event.device().path());
    }
    EXPECT_EQ(paths, cases[i].paths);
  }

  // The loop above compares only paths and event types; this further stream checks the remaining
  // fields of the first default device.
  auto items = monitor(default_filters(), 2);
  ASSERT_EQ(items.size(), 2u);
  const auto& keyboard = items[1].device_event_list().events(0).device();
  EXPECT_EQ(keyboard.vendor_id(), 0x1A2Bu);
  EXPECT_EQ(keyboard.product_id(), 0x00C5u);
  EXPECT_EQ(keyboard.product_string(), "Simulated Keyboard");
  EXPECT_EQ(keyboard.manufacturer_string(), "Ondara Simulations");
  ASSERT_TRUE(keyboard.has_interface_number());
  EXPECT_EQ(keyboard.interface_number(), 2);
  EXPECT_EQ(keyboard.usage_page(), 0xFF60u);
  EXPECT_EQ(keyboard.usage(), 0x61u);
  EXPECT_EQ(keyboard.locked_by_client_id(), 0u);
}

TEST_F(HidBridgeSimulator, ScriptedMonitoringItemsComeInOrderNoEarlierThanTheirTimes) {
  // Device lines replace the default devices. The number after item is its time in milliseconds
  // from the stream's opening, and events takes type:device with an optional third part for the
  // lock owner. The client_info line at the top supplies the values for an item that gives none,
  // here the last one. monitor_end 7 closes the stream after the seventh item.
  start(
      "client_info 77 unused\n"
      "device kbd keyboard vendor_id=0x4d9 product_id=0xa0f interface=none "
      "product=\"Board One\" manufacturer=none\n"
      "device other mouse vendor_id=1 product_id=2 usage_page=1 usage=2 locked_by=9\n"
      "item 0 client_info 42 my session\n"
      "item 0 arrivals all\n"
      "item 200 events 2:kbd 3:kbd:42 3:other 5:kbd -1:other\n"
      "item 200 empty\n"
      "item 250 events 1:-\n"
      "item 250 raw 0805\n"
      "item 250 client_info\n"
      "monitor_end 7 UNAVAILABLE gone away\n");
  // Taken before the call, so the measured time cannot be shorter than the stream's own. Only the
  // lower bound is checked, because a busy machine may deliver later.
  auto opened = std::chrono::steady_clock::now();
  grpc::Status status;
  auto items = monitor(default_filters(), 100, &status);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 250ms);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "gone away");
  ASSERT_EQ(items.size(), 7u);

  EXPECT_EQ(items[0].client_info().client_id(), 42u);
  EXPECT_EQ(items[0].client_info().session_id(), "my session");

  const auto& arrivals = items[1].device_event_list().events();
  // "arrivals all" lists both scripted devices, in script order.
  ASSERT_EQ(arrivals.size(), 2);
  const auto& kbd = arrivals[0].device();
  // The path is built from the device line: 0x4d9 is padded to 04d9, the name follows sim, and
  // interface=none leaves out the mi_ part.
  EXPECT_EQ(kbd.path(),
            "\\\\?\\hid#vid_04d9&pid_0a0f#sim&kbd#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  // none leaves the field unset, which a reader can tell apart from interface 0 or an empty
  // manufacturer.
  EXPECT_FALSE(kbd.has_interface_number());
  EXPECT_FALSE(kbd.has_manufacturer_string());
  EXPECT_EQ(kbd.product_string(), "Board One");
  EXPECT_EQ(arrivals[1].device().locked_by_client_id(), 9u);
  EXPECT_EQ(arrivals[1].device().usage_page(), 1u);

  std::vector<std::string> events;
  for (const auto& event : items[2].device_event_list().events()) {
    events.push_back(std::to_string(event.event_type()) + " " +
                     std::to_string(event.device().vendor_id()) + " " +
                     std::to_string(event.device().locked_by_client_id()));
  }
  // 1241 is 0x4d9. The lock owner in 3:kbd:42 holds for that event alone, as the later 5:kbd shows
  // 0 again, while other keeps the 9 from its device line. Negative event types pass through.
  EXPECT_THAT(events, ElementsAre("2 1241 0", "3 1241 42", "3 1 9", "5 1241 0", "-1 1 9"));

  // An empty item is still a message, just one with no response set, so it counts towards the
  // seven.
  EXPECT_EQ(items[3].response_case(), hid::MonitoringResponse::RESPONSE_NOT_SET);
  ASSERT_EQ(items[4].device_event_list().events_size(), 1);
  // 1:- gives an event that has a type but no device.
  EXPECT_FALSE(items[4].device_event_list().events(0).has_device());
  // A client field with the wrong wire type: grpc++ keeps it as an unknown field.
  EXPECT_EQ(items[5].response_case(), hid::MonitoringResponse::RESPONSE_NOT_SET);
  std::string raw;
  // The bytes 08 05 mean field 1 as a varint with the value 5. Serializing the unknown fields
  // gives them back and shows that they arrived unaltered.
  items[5].GetReflection()->GetUnknownFields(items[5]).SerializeToString(&raw);
  EXPECT_EQ(raw, bytes({0x08, 0x05}));
  EXPECT_EQ(items[6].client_info().client_id(), 77u);
  EXPECT_EQ(items[6].client_info().session_id(), "unused");
}

TEST_F(HidBridgeSimulator, MonitoringEndsAfterACountOrADelayOrFailsAtOnce) {
  struct Case {
    std::string_view script;
    std::size_t items;
    grpc::StatusCode code;
  };
  // The end is given as a number of items or, with ms, as a time; without a status it is OK. The
  // 300ms end cuts off the item due at 60000. With monitor_end 5 and a single item, the stream
  // ends after that item instead of waiting for four more.
  for (const auto& c : {
           Case{"monitor_end 1\n", 1, grpc::StatusCode::OK},
           Case{"monitor_end 0 RESOURCE_EXHAUSTED\n", 0, grpc::StatusCode::RESOURCE_EXHAUSTED},
           Case{"item 0 empty\nitem 60000 empty\nmonitor_end 300ms\n", 1, grpc::StatusCode::OK},
           Case{"item 0 empty\nmonitor_end 5 ABORTED\n", 1, grpc::StatusCode::ABORTED},
           Case{"fail StartDeviceMonitoring PERMISSION_DENIED\n", 0,
                grpc::StatusCode::PERMISSION_DENIED},
       }) {
    SCOPED_TRACE(c.script);
    start(c.script);
    grpc::Status status;
    EXPECT_EQ(monitor(default_filters(), 100, &status).size(), c.items);
    EXPECT_EQ(status.error_code(), c.code);
  }
}

TEST_F(HidBridgeSimulator, UsbDevicesAnswerTheIdAndLightModeQueriesOfTheirLastCommand) {
  start(
      "device k1 keyboard id=0x12345678 mode=music\n"
      "device k2 keyboard mode=0x17 silent_reads=2\n"
      "device m1 mouse silent_reads=all\n"
      "device m2 mouse\n");
  // The first letter of the name selects the product and interface: k gives c5 and mi_02, any
  // other letter c6 and mi_01. Device names in this script have to follow that.
  auto path = [](std::string_view name) {
    return "\\\\?\\hid#vid_1a2b&pid_00c" + std::string(name[0] == 'k' ? "5&mi_02" : "6&mi_01") +
           "#sim&" + std::string(name) + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  };
  auto id_reply = query(path("k1"), 0x8F);
  ASSERT_EQ(id_reply.size(), 65u);
  // The id 0x12345678 comes back lowest byte first. Byte 8 is the complement of the low byte of
  // the sum of bytes 1 to 7: 8f+78+56+34+12 is 1a3, and the complement of a3 is 5c. The mode reply
  // below follows suit: 87+16 is 9d, which gives 62.
  EXPECT_EQ(id_reply.substr(0, 10),
            bytes({0x06, 0x8F, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x5C, 0x00}));
  EXPECT_EQ(id_reply.substr(10), std::string(55, '\0'));
  EXPECT_EQ(query(path("k1"), 0x87).substr(0, 10),
            bytes({0x06, 0x87, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x62, 0x00}));
  // A short report keeps what fits.
  EXPECT_EQ(query(path("m2"), 0x8F, 4), bytes({0x06, 0x8F, 0x32, 0x01, 0x00}));
  EXPECT_EQ(query(path("m2"), 0x87, 2), bytes({0x06, 0x87, 0x16}));

  // silent_reads=2 makes the first two reads succeed with no data, and the third brings the reply.
  // With all, m1 never answers. query itself checks that these reads are not errors.
  EXPECT_EQ(query(path("k2"), 0x87), "");
  EXPECT_EQ(query(path("k2"), 0x87), "");
  EXPECT_EQ(query(path("k2"), 0x87).substr(0, 3), bytes({0x06, 0x87, 0x17}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(query(path("m1"), 0x8F), "");

  // A lighting frame is the last command now: the read gives zeros.
  EXPECT_EQ(query(path("k1"), 0x0E), "\x06" + std::string(64, '\0'));
  // The reply takes the report id and the length of the read.
  EXPECT_EQ(get_feature(path("m2"), bytes({0x00, 0x00})), bytes({0x00, 0x87}));
  // An empty request has neither a report id nor a length, so the reply is empty too.
  EXPECT_EQ(get_feature(path("m2"), ""), "");
}

TEST_F(HidBridgeSimulator, DefaultDevicesAnswerWithTheirOwnIdsAndModes) {
  start();
  // substr(1, 5) skips the report id. The default ids are 0x131 for the keyboard and 0x132 for the
  // mouse, again lowest byte first, and the two also differ in mode, 0x15 and 0x16.
  EXPECT_EQ(query(kKeyboardPath, 0x8F).substr(1, 5), bytes({0x8F, 0x31, 0x01, 0x00, 0x00}));
  EXPECT_EQ(query(kKeyboardPath, 0x87).substr(1, 2), bytes({0x87, 0x15}));
  EXPECT_EQ(query(kMousePath, 0x8F).substr(1, 5), bytes({0x8F, 0x32, 0x01, 0x00, 0x00}));
  EXPECT_EQ(query(kMousePath, 0x87).substr(1, 2), bytes({0x87, 0x16}));
}

TEST_F(HidBridgeSimulator, VendorInterfaceStreamsItsScriptedReportsThenEndsAsScripted) {
  // A report is given as a command name, in any of the spellings used here, or as hex bytes sent
  // unchanged. listen_end stops after three reports, so ChengeLight, the fourth, must not appear;
  // the last one received is the reset.
  start(
      "report vendor 0 Start\n"
      "report vendor 150 0f 00 00\n"
      "report vendor 150 reset\n"
      "report vendor 150 ChengeLight\n"
      "listen_end vendor 3 UNAVAILABLE unplugged\n");
  grpc::ClientContext context;
  hid::ListenToReportsRequest request;
  request.set_path(std::string(kVendorPath));
  auto opened = std::chrono::steady_clock::now();
  auto reader = stub_->ListenToReports(&context, request);
  std::vector<std::string> reports;
  hid::InputReport report;
  while (reader->Read(&report)) reports.push_back(report.data());
  auto status = reader->Finish();
  // The third report is due at 150ms, so the stream cannot have ended sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 150ms);
  EXPECT_THAT(reports, ElementsAre(bytes({0x05, 0x0F, 0x01, 0x00}), bytes({0x0F, 0x00, 0x00}),
                                   bytes({0x05, 0x0D, 0x00, 0x00})));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "unplugged");
}

TEST_F(HidBridgeSimulator, AReportStreamWithNothingToSayStillOpensAtOnce) {
  start();
  grpc::ClientContext context;
  // Bounds the wait for the headers below. If the server held them back until a first report, the
  // deadline would pass and Finish would return DEADLINE_EXCEEDED instead of the expected
  // CANCELLED.
  context.set_deadline(std::chrono::system_clock::now() + kConnectTimeout);
  hid::ListenToReportsRequest request;
  request.set_path(std::string(kKeyboardPath));
  auto reader = stub_->ListenToReports(&context, request);
  // Returns once the server's headers are in, without needing a report; this is what shows that
  // the stream is open.
  reader->WaitForInitialMetadata();
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(HidBridgeSimulator, ScriptedFailuresAnswerTheirCallsAndUnknownPathsAreNotFound) {
  // fail applies to a call on any device, device_fail only to the named one. So sending works on
  // the keyboard and fails on the mouse, while reading fails on the keyboard although no
  // device_fail line mentions it.
  start(
      "fail GetFeatureReport UNAVAILABLE busy\n"
      "device_fail mouse SendFeatureReport INTERNAL broken pipe\n"
      "device_fail keyboard ListenToReports NOT_FOUND\n");
  EXPECT_TRUE(send_feature(kKeyboardPath, "\x06").ok());
  auto broken = send_feature(kMousePath, "\x06");
  EXPECT_EQ(broken.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(broken.error_message(), "broken pipe");
  auto busy = get_feature(kKeyboardPath, "\x06");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(busy.error().error_message(), "busy");

  // No script line covers this call, so NOT_FOUND comes from the unknown path. The keyboard's path
  // further down does exist, and its NOT_FOUND is the scripted one.
  EXPECT_EQ(send_feature("no such path", "\x06").error_code(), grpc::StatusCode::NOT_FOUND);
  grpc::ClientContext write_context;
  hid::WriteRequest write;
  write.set_path("nowhere");
  hid::WriteResponse written;
  EXPECT_EQ(stub_->Write(&write_context, write, &written).error_code(),
            grpc::StatusCode::NOT_FOUND);
  grpc::ClientContext listen_context;
  hid::ListenToReportsRequest listen;
  listen.set_path(std::string(kKeyboardPath));
  auto reader = stub_->ListenToReports(&listen_context, listen);
  hid::InputReport report;
  // A failed stream shows first as a Read that returns false; the status is available only from
  // Finish.
  EXPECT_FALSE(reader->Read(&report));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(HidBridgeSimulator, RecordsEveryCallWithItsPathBytesAndSessionInOrder) {
  RecordFile record;
  start("record " + record.path() + "\n");
  monitor(default_filters(), 2);
  grpc::ClientContext write_context;
  // Built by hand to set the flag. No session id is filled in, so the record shows session_id=
  // with nothing after it.
  hid::WriteRequest write;
  write.set_path(std::string(kMousePath));
  write.set_data(bytes({0x06, 0x0E, 0xFF}));
  write.set_flag(true);
  hid::WriteResponse written;
  ASSERT_TRUE(stub_->Write(&write_context, write, &written).ok());
  // A count of 9 makes ten-byte reports, short enough to spell out in the expected record.
  query(kKeyboardPath, 0x8F, 9);
  // The odd path is recorded even though no device has it. The space becomes %20 and the percent
  // sign %25, which keeps the fields of a line separable by spaces.
  send_feature("odd path%", "");

  auto keyboard = std::string(kKeyboardPath);
  // Filter numbers are written as four hex digits and the interface in decimal. Only the read has
  // a reply field, and its 3e follows from the bytes before it: 8f+31+01 is c1, whose complement
  // is 3e.
  EXPECT_THAT(
      record.calls(),
      ElementsAre("StartDeviceMonitoring filter=1a2b:00c5:ff60:0061:2 filter=1a2b:00c6:ff60:0061:1 "
                  "filter=1a2b:00c5:ff00:0001:3",
                  "Write path=" + std::string(kMousePath) + " data=060eff flag=1 session_id=",
                  "SendFeatureReport path=" + keyboard +
                      " data=068f0000000000007000 flag=0 session_id=sim-session-1",
                  "GetFeatureReport path=" + keyboard +
                      " data=06000000000000000000 flag=0 session_id=sim-session-1 "
                      "reply=068f3101000000003e00",
                  "SendFeatureReport path=odd%20path%25 data= flag=0 session_id=sim-session-1"));

  // Every line carries the monotonic clock's seconds, never going back.
  std::istringstream text(read_file(record.path()));
  double previous = 0;
  for (std::string line; std::getline(text, line);) {
    // Checked before stod, which throws on text that does not start with a number. stod then reads
    // up to the space.
    ASSERT_TRUE(std::regex_search(line, std::regex(R"(^\d+\.\d{6} )"))) << line;
    double seconds = std::stod(line);
    // Equal times are allowed, since two calls may fall within the same microsecond.
    EXPECT_GE(seconds, previous);
    previous = seconds;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // CLOCK_MONOTONIC is shared by all processes of the system, so the simulator's times can be
  // compared with this one. tv_sec drops the fraction, so one second is added: a record at 100.7
  // must pass when now is 100.9.
  EXPECT_LE(previous, static_cast<double>(now.tv_sec) + 1);
}

TEST_F(HidBridgeSimulator, ARefusedScriptEndsTheBridgeWithTwoAndSaysWhy) {
  struct Case {
    std::string_view script;
    std::string_view says;
  };
  // The id 4294967296 is 2^32, one more than 32 bits can hold. Device lines must come before any
  // line that names a device, because they replace the defaults. In raw 0a05 the tag announces
  // five bytes and none follow, so the field is incomplete. A second device with a used name or
  // path is refused, as is a second monitor_end.
  for (const auto& c : {
           Case{"device k1 printer\n", "line 1: device: 'printer' is not a device kind"},
           Case{"device k1 keyboard colour=red\n", "'colour' is not a device setting"},
           Case{"device k1 keyboard product=\"Open\n", "has no closing quote"},
           Case{"device k1 keyboard id=4294967296\n", "id: '4294967296' is not a whole number"},
           Case{"device k1 keyboard\ndevice k1 mouse\n", "line 2: device: a device is already"},
           Case{"device a keyboard path=x\ndevice b mouse path=x\n", "device 'a' has that path"},
           Case{"report vendor 0 Start\ndevice k1 keyboard\n",
                "line 2: device: earlier lines name the default devices"},
           Case{"item 0 events 1:ghost\n", "no device is named 'ghost' (devices: keyboard, mouse"},
           Case{"item 0 events 1\n", "'1' is not <type>:<device>"},
           Case{"item 0 raw 0a05\n", "not a sequence of whole fields"},
           Case{"item 0 teleport\n", "'teleport' is not an item kind"},
           Case{"monitor_end 1\nmonitor_end 2\n", "line 2: monitor_end: the stream's end is"},
           Case{"report vendor 0 Launch\n", "'Launch' is neither a vendor command name"},
           Case{"device_fail mouse GetVersion INTERNAL\n", "the second word must be one of"},
           Case{"fail Read INTERNAL\n", "line 1: fail: the first word must be one of"},
       }) {
    SCOPED_TRACE(c.script);
    // Constructed directly and not through start, which would wait for a connection that a refused
    // script never allows.
    Simulator simulator("hidbridge_host.exe", "ONDARA_HIDBRIDGE_SCRIPT", c.script);
    auto status = simulator.wait_for_exit(30s);
    // Without this stop, a simulator still running after 30 seconds would lead to dereferencing an
    // empty optional.
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
    EXPECT_THAT(simulator.error_output(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace companions_test
