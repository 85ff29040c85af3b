/*
 * Pins the exact text that text_form and text_form_list give for protobuf enums, messages and
 * repeated fields. Each test fills generated messages through their setters and compares the whole
 * result, so field order, spacing, quoting and the way absent values appear are all part of what
 * is checked. Some tests go on changing one message between checks, so the later expectations
 * there depend on the earlier setters.
 */
#include "gen_proto/text_form.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "hid.pb.h"
#include "ondara_manager.pb.h"
#include "rhythm_analysis.pb.h"
#include "screen.pb.h"
#include "systeminfo.pb.h"

namespace gen_proto {
namespace {

namespace om = ::ondara_manager;

TEST(ProtoTextForm, EnumValuesByNameAndOthersByNumber) {
  EXPECT_EQ(text_form(om::Rhythm), "Rhythm");
  EXPECT_EQ(text_form(om::ScreenCapture), "ScreenCapture");
  EXPECT_EQ(text_form(om::SystemInfo), "SystemInfo");
  EXPECT_EQ(text_form(om::KeyboardMonitor), "KeyboardMonitor");
  EXPECT_EQ(text_form(om::CommonHid), "CommonHid");
  EXPECT_EQ(text_form(om::MusicRhythm), "MusicRhythm");
  EXPECT_EQ(text_form(om::ScreenLight), "ScreenLight");
  EXPECT_EQ(text_form(om::SystemInfoSync), "SystemInfoSync");
  EXPECT_EQ(text_form(om::Other), "Other");
  EXPECT_EQ(text_form(om::OutInput), "OutInput");
  // A number that no enumerator carries falls back to its decimal digits with the sign kept, so 9
  // gives "9" and -1 gives "-1".
  EXPECT_EQ(text_form(static_cast<om::ServiceType>(9)), "9");
  EXPECT_EQ(text_form(static_cast<om::DeviceType>(-1)), "-1");
}

TEST(ProtoTextForm, DeviceFilterAsTheFilterLinePrintsIt) {
  om::OndaraDeviceFilter filter;
  filter.set_device_type(om::Keyboard);
  filter.set_vendor_id(4660);
  filter.set_product_id(22136);
  filter.set_usage(6);
  filter.set_usage_page(1);
  // Setting the field to 0 still makes it present, so it prints as Some(0); once cleared below it
  // prints as None.
  filter.set_interface_number(0);
  // report_id is not set on this report, yet it is printed as 0: a field without presence shows
  // its default instead of being left out.
  auto* report = filter.add_reports();
  report->set_report_count(64);
  report->set_report_type(om::Feature);
  EXPECT_EQ(
      text_form(filter),
      "OndaraDeviceFilter { device_type: Keyboard, vendor_id: 4660, product_id: 22136, usage: 6, "
      "usage_page: 1, interface_number: Some(0), reports: [OndaraReport { report_id: 0, "
      "report_count: 64, report_type: Feature }] }");

  // The same filter is reused, so vendor_id to usage_page keep their values. The
  // number-for-unnamed-enum rule has to hold inside a message too, here for 7.
  filter.clear_interface_number();
  filter.clear_reports();
  filter.set_device_type(static_cast<om::DeviceType>(7));
  EXPECT_EQ(text_form(filter),
            "OndaraDeviceFilter { device_type: 7, vendor_id: 4660, product_id: 22136, usage: 6, "
            "usage_page: 1, interface_number: None, reports: [] }");

  om::OndaraReport odd;
  odd.set_report_id(255);
  odd.set_report_type(static_cast<om::ReportType>(-3));
  EXPECT_EQ(text_form(odd), "OndaraReport { report_id: 255, report_count: 0, report_type: -3 }");
}

TEST(ProtoTextForm, ScreenListAndSystemReport) {
  screen::ListScreensResponse list;
  EXPECT_EQ(text_form_list(list.screens()), "[]");
  auto* main = list.add_screens();
  main->set_id(1);
  main->set_name("Main");
  main->set_width(2560);
  main->set_height(1440);
  main->set_is_primary(true);
  EXPECT_EQ(text_form_list(list.screens()),
            R"([Screen { id: 1, name: "Main", width: 2560, height: 1440, is_primary: true }])");
  // An element with nothing set still prints all its fields, and ", " separates it from the one
  // before.
  list.add_screens();
  EXPECT_EQ(text_form_list(list.screens()),
            R"([Screen { id: 1, name: "Main", width: 2560, height: 1440, is_primary: true }, )"
            R"(Screen { id: 0, name: "", width: 0, height: 0, is_primary: false }])");

  systeminfo::SystemInfoReply reply;
  EXPECT_EQ(text_form(reply), R"(SystemInfoReply { json: "" })");
  reply.set_json("{}");
  EXPECT_EQ(text_form(reply), R"(SystemInfoReply { json: "{}" })");
  // The value holds real quotes, one backslash, a line feed and a tab. Each must come out as a
  // two-character escape, which keeps the text on one line.
  reply.set_json("{\"cpu\": \"a\\b\",\n\t\"x\": 1}");
  EXPECT_EQ(text_form(reply), R"(SystemInfoReply { json: "{\"cpu\": \"a\\b\",\n\t\"x\": 1}" })");
}

TEST(ProtoTextForm, MessagesWithoutFieldsOneofsOptionalsAndBytes) {
  // Without fields the name stands alone, with no braces after it.
  EXPECT_EQ(text_form(om::Empty()), "Empty");
  EXPECT_EQ(text_form(hid::WriteResponse()), "WriteResponse");

  hid::MonitoringResponse item;
  EXPECT_EQ(text_form(item), "MonitoringResponse { response: None }");
  item.mutable_client_info()->set_client_id(3);
  item.mutable_client_info()->set_session_id("s");
  EXPECT_EQ(
      text_form(item),
      R"(MonitoringResponse { response: Some(ClientInfo(ClientInfo { client_id: 3, session_id: "s" })) })");
  // Choosing another member of the oneof discards client_info. The name then shows twice, first
  // for the chosen member and then for the message type it holds.
  item.mutable_device_event_list()->add_events()->set_event_type(-1);
  EXPECT_EQ(text_form(item),
            "MonitoringResponse { response: Some(DeviceEventList(DeviceEventList { events: "
            "[DeviceEvent { event_type: -1, device: None }] })) }");

  hid::HidDevice device;
  device.set_path("\\\\?\\hid#1");
  // A string set to "" is present and prints as Some(""), while manufacturer_string, which is left
  // alone, prints as None.
  device.set_product_string("");
  device.set_interface_number(-1);
  EXPECT_EQ(
      text_form(device),
      R"(HidDevice { path: "\\\\?\\hid#1", vendor_id: 0, product_id: 0, product_string: Some(""), )"
      R"(manufacturer_string: None, interface_number: Some(-1), usage_page: 0, usage: 0, )"
      R"(locked_by_client_id: 0 })");

  hid::InputReport report;
  // The length 3 is needed because a plain C string would end at the zero byte. 0xFF has to print
  // as 255, so the bytes are read as unsigned.
  report.set_data(std::string("\x06\x00\xFF", 3));
  EXPECT_EQ(text_form(report), "InputReport { data: [6, 0, 255] }");

  om::ClientMonitoringResponse monitoring;
  // The largest 64-bit value shows that the number stays unsigned: passed through a signed type it
  // would print as -1.
  monitoring.mutable_client_info()->set_client_id(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(
      text_form(monitoring),
      R"(ClientMonitoringResponse { client_info: Some(ClientSessionInfo { client_id: 18446744073709551615, )"
      R"(session_id: "" }) })");
}

TEST(ProtoTextForm, FloatsReadBackToTheSameValue) {
  rhythm_analysis::StreamDataResponse levels;
  for (float v :
       {0.0f, -0.0f, 1.0f, 0.1f, 2.3414f, 123456789.0f, 1e-4f, 1.5e-5f, 1e16f, 3.4028235e38f,
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    levels.add_spectrum_data(v);
  }
  // The digits are just enough to read back to the same float: 123456789 is stored as 123456792,
  // and 123456790.0 already leads back to it. Plain notation still serves 0.0001, while 1.5e-5 and
  // 1e16 take an exponent. Whole numbers get ".0" in plain notation only.
  EXPECT_EQ(text_form(levels),
            "StreamDataResponse { spectrum_data: [0.0, -0.0, 1.0, 0.1, 2.3414, 123456790.0, "
            "0.0001, 1.5e-5, "
            "1e16, 3.4028235e38, NaN, -inf] }");
}

}  // namespace
}  // namespace gen_proto
