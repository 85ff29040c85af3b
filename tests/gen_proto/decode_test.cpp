/*
 * Feeds hand-written wire bytes to the decoder and pins either the decoded content or the complete
 * error text. The table in cases() goes through outcome(), which decodes into a new message of the
 * wanted type; the later tests compute input that is awkward to list, such as nested groups or the
 * prefixes of one filter. The shared default instances only tell which type to create and are not
 * modified. Error texts are compared whole, so new wording in the decoder has to be carried over
 * here.
 */
#include "gen_proto/decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "hid.pb.h"
#include "ondara_manager.pb.h"
#include "rhythm_analysis.pb.h"
#include "systeminfo.pb.h"

namespace gen_proto {
namespace {

using testing::from_hex;
namespace om = ::ondara_manager;
using google::protobuf::Message;

// A decoded message is shown in libprotobuf's own short text format, which
// prints a present optional field even when it holds 0.
struct Case {
  const char* name;
  // A default instance used as a prototype: New() makes the message that gets filled, and this one
  // is not owned.
  const Message* type;
  const char* hex;
  std::string expected;  // the short debug string, or the whole error text
};

// Puts success and failure into one string, so a row needs a single expected value. An empty
// result means a successful decode with nothing to print, as the expected error texts share a
// non-empty prefix. Content decoded before a failure is dropped.
std::string outcome(const Message& type, const std::string& bytes) {
  std::unique_ptr<Message> message(type.New());
  auto decoded = decode_into(bytes, *message);
  return decoded ? message->ShortDebugString() : decoded.error().text();
}

// Start of the error texts expected in this file. cases() is called from a test body, so this
// string and the references below are initialized before a row uses them.
const std::string err = "failed to decode Protobuf message: ";

const om::ControlServiceRequest& control_service = om::ControlServiceRequest::default_instance();
const om::AddDeviceFilterRequest& add_filter = om::AddDeviceFilterRequest::default_instance();
const om::OndaraDeviceFilter& filter = om::OndaraDeviceFilter::default_instance();

// A key is the field number times 8 plus the wire type: 12 is 18 = 2 * 8 + 2, field 2
// length-delimited. In a varint each byte gives 7 bits, lowest first, and its top bit says that
// another follows. So 80 80 80 80 10 is 0x10 shifted left by 28, or 4294967296, one more than 32
// bits can hold.
std::vector<Case> cases() {
  // Errors list the fields from the innermost outwards; a bad key names only the fields around it,
  // since its own is not known yet. The ten-byte bool holds just bit 63 and would turn false if
  // cut to 32 bits first. A length beyond the input is a buffer underflow, whereas reading past
  // the enclosing length while input remains is "delimited length exceeded": in 12 02 08 96 01 the
  // filter has 2 bytes but its field needs 3.
  return {
      // Keys.
      {"key above 32 bits", &control_service, "80 80 80 80 10",
       err + "invalid key value: 4294967296"},
      {"wire type 6", &control_service, "0E", err + "invalid wire type value: 6"},
      {"wire type 7", &control_service, "17 00", err + "invalid wire type value: 7"},
      {"field number 0", &control_service, "00", err + "invalid tag value: 0"},
      {"field number 0 inside a filter", &add_filter, "12 01 02",
       err + "AddDeviceFilterRequest.filters: invalid tag value: 0"},
      {"truncated key", &control_service, "10 01 80", err + "invalid varint"},

      // A known field must carry its own wire type.
      {"bool length-delimited", &control_service, "12 00",
       err + "ControlServiceRequest.start: invalid wire type: LengthDelimited (expected Varint)"},
      {"string as varint", &control_service, "20 01",
       err + "ControlServiceRequest.session_id: invalid wire type: Varint (expected "
             "LengthDelimited)"},
      {"enum as 32-bit", &control_service, "0D 00 00 00 00",
       err + "ControlServiceRequest.service: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"uint32 as 64-bit", &control_service, "19 00 00 00 00 00 00 00 00",
       err + "ControlServiceRequest.process_id: invalid wire type: SixtyFourBit (expected Varint)"},
      {"bool as group", &control_service, "13 14",
       err + "ControlServiceRequest.start: invalid wire type: StartGroup (expected Varint)"},
      {"bool as end group", &control_service, "14",
       err + "ControlServiceRequest.start: invalid wire type: EndGroup (expected Varint)"},
      {"repeated message as varint", &add_filter, "10 01",
       err +
           "AddDeviceFilterRequest.filters: invalid wire type: Varint (expected LengthDelimited)"},
      {"report_type length-delimited two levels down", &add_filter, "12 04 3A 02 1A 00",
       err +
           "OndaraReport.report_type: OndaraDeviceFilter.reports: AddDeviceFilterRequest.filters: "
           "invalid wire type: LengthDelimited (expected Varint)"},
      {"float unpacked with the wrong wire type",
       &rhythm_analysis::StreamDataResponse::default_instance(), "08 01",
       err + "StreamDataResponse.spectrum_data: invalid wire type: Varint (expected ThirtyTwoBit)"},

      // Varint values.
      {"bool from varint 2", &control_service, "10 02", "start: true"},
      {"bool from a ten-byte varint", &control_service, "10 80 80 80 80 80 80 80 80 80 01",
       "start: true"},
      {"uint32 from a negative int32", &control_service, "18 FF FF FF FF FF FF FF FF FF 01",
       "process_id: 4294967295"},
      {"uint32 keeps the low 32 bits", &control_service, "18 81 80 80 80 10", "process_id: 1"},
      {"int32 from ten bytes", &om::ControlDeviceLightInfo::default_instance(),
       "10 FE FF FF FF FF FF FF FF FF 01", "light: -2"},
      {"uint64 keeps all 64 bits", &om::ClientSessionInfo::default_instance(),
       "08 FF FF FF FF FF FF FF FF FF 01", "client_id: 18446744073709551615"},
      {"enum value outside the enum", &control_service, "08 09", "service: 9"},
      {"negative enum value", &filter, "08 FF FF FF FF FF FF FF FF FF 01", "device_type: -1"},
      {"varint of eleven bytes", &control_service, "08 FF FF FF FF FF FF FF FF FF FF 01",
       err + "ControlServiceRequest.service: invalid varint"},
      {"tenth varint byte above 1", &control_service, "08 FF FF FF FF FF FF FF FF FF 02",
       err + "ControlServiceRequest.service: invalid varint"},

      // Strings and bytes.
      {"db_path not UTF-8", &om::InsertDbRequest::default_instance(), "0A 01 FF",
       err + "InsertDbRequest.db_path: invalid string value: data is not UTF-8 encoded"},
      {"bytes take anything", &om::InsertDbRequest::default_instance(), "12 02 FF 00",
       R"(key: "\377\000")"},
      {"path of a device not UTF-8", &hid::MonitoringResponse::default_instance(),
       "12 07 0A 05 12 03 0A 01 C0",
       err + "HidDevice.path: DeviceEvent.device: DeviceEventList.events: "
             "MonitoringResponse.response: "
             "invalid string value: data is not UTF-8 encoded"},

      // Repeated occurrences.
      {"session_id twice keeps the second", &control_service, "22 01 61 22 01 62",
       R"(session_id: "b")"},
      {"two filters in order", &add_filter, "12 02 10 01 0A 01 73 12 02 10 02",
       R"(session_id: "s" filters { vendor_id: 1 } filters { vendor_id: 2 })"},
      {"each filter from its own occurrence", &add_filter, "12 04 10 01 18 02 12 02 20 03",
       "filters { vendor_id: 1 product_id: 2 } filters { usage: 3 }"},
      {"embedded message merged", &om::ClientMonitoringResponse::default_instance(),
       "0A 02 08 01 0A 04 12 02 73 31", R"(client_info { client_id: 1 session_id: "s1" })"},
      {"oneof member twice merges", &hid::MonitoringResponse::default_instance(),
       "12 04 0A 02 08 01 12 04 0A 02 08 02",
       "device_event_list { events { event_type: 1 } events { event_type: 2 } }"},
      {"other oneof member replaces", &hid::MonitoringResponse::default_instance(),
       "0A 02 08 07 12 00", "device_event_list { }"},
      {"float packed and unpacked mixed", &rhythm_analysis::StreamDataResponse::default_instance(),
       "0D 00 00 80 3F 0A 08 00 00 00 40 00 00 40 40",
       "spectrum_data: 1 spectrum_data: 2 spectrum_data: 3"},

      // Presence of the optional field.
      {"no interface number", &filter, "10 01", "vendor_id: 1"},
      {"interface number 0", &filter, "30 00", "interface_number: 0"},
      {"optional string empty", &hid::HidDevice::default_instance(), "22 00",
       R"(product_string: "")"},

      // Unknown fields are skipped by their wire type.
      {"field 3 of DeleteItemRequest", &om::DeleteItemRequest::default_instance(),
       "1A 01 61 22 01 73", R"(session_id: "s")"},
      {"unknown varint, fixed and group", &om::GetAutostartRequest::default_instance(),
       "28 96 01 31 01 02 03 04 05 06 07 08 3D 01 02 03 04 43 08 01 4B 4C 44 0A 01 73",
       R"(session_id: "s")"},
      {"unknown field inside a device", &hid::DeviceEvent::default_instance(), "12 02 50 01",
       "device { }"},
      {"group closed by another field's end", &om::GetAutostartRequest::default_instance(), "43 4C",
       err + "unexpected end group tag"},
      {"end group without a group", &om::GetAutostartRequest::default_instance(), "44",
       err + "unexpected end group tag"},
      {"group never closed", &om::GetAutostartRequest::default_instance(), "43 08 01",
       err + "invalid varint"},
      {"unknown field inside a filter fails", &add_filter, "12 01 44",
       err + "AddDeviceFilterRequest.filters: unexpected end group tag"},
      {"unknown 32-bit value cut short", &om::GetAutostartRequest::default_instance(), "3D 01 02",
       err + "buffer underflow"},
      {"unknown run past the end", &om::GetAutostartRequest::default_instance(), "3A 05 00",
       err + "buffer underflow"},

      // Input that ends inside a field, and runs past their message.
      {"value missing", &control_service, "08",
       err + "ControlServiceRequest.service: invalid varint"},
      {"string past the end", &control_service, "22 05 61",
       err + "ControlServiceRequest.session_id: buffer underflow"},
      {"filter past the end", &add_filter, "12 05 08 01",
       err + "AddDeviceFilterRequest.filters: buffer underflow"},
      {"field runs past its filter", &add_filter, "12 02 08 96 01",
       err + "AddDeviceFilterRequest.filters: delimited length exceeded"},
      {"string runs past its message", &hid::MonitoringResponse::default_instance(),
       "0A 03 12 05 61 62 63 64 65",
       err + "MonitoringResponse.response: delimited length exceeded"},
      {"packed run cut short", &rhythm_analysis::StreamDataResponse::default_instance(),
       "0A 05 00 00 80 3F 00", err + "StreamDataResponse.spectrum_data: buffer underflow"},
      {"packed run not a multiple of four",
       &rhythm_analysis::StreamDataResponse::default_instance(), "0A 05 00 00 80 3F 00 00 00 00",
       err + "StreamDataResponse.spectrum_data: delimited length exceeded"},

      {"no bytes at all", &control_service, "", ""},
  };
}

TEST(ProtoDecode, FollowsTheWireRulesWithTheirExactErrorTexts) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // An expectation, not an assertion, so the remaining rows still run after one fails; the trace
    // adds the row's name to the report.
    EXPECT_EQ(outcome(*c.type, from_hex(c.hex)), c.expected);
  }
}

// `depth` groups of field 9 inside each other, with `inner` in the innermost.
std::string nested_groups(int depth, const std::string& inner) {
  std::string bytes;
  // 4B is 75 = 9 * 8 + 3, the start of group 9, and 4C below is 9 * 8 + 4, its end. An end must
  // carry the field number of the group it closes.
  for (int i = 0; i < depth; ++i) bytes += '\x4B';
  bytes += inner;
  for (int i = 0; i < depth; ++i) bytes += '\x4C';
  return bytes;
}

// Group 9 is unknown to this message and is skipped with all it holds, so accepted input prints
// nothing. The 08 01 inside does not clash with session_id, which is field 1 of the top message,
// not of the group.
TEST(ProtoDecode, LimitsNestingToOneHundredLevelsBelowTheTopMessage) {
  const auto& top = om::GetAutostartRequest::default_instance();
  // A hundredth level may exist but may hold nothing: 100 empty groups pass, while a field or a
  // further group inside the hundredth fails.
  EXPECT_EQ(outcome(top, nested_groups(100, "")), "");
  EXPECT_EQ(outcome(top, nested_groups(99, "\x08\x01")), "");
  EXPECT_EQ(outcome(top, nested_groups(100, "\x08\x01")), err + "recursion limit reached");
  EXPECT_EQ(outcome(top, nested_groups(101, "")), err + "recursion limit reached");

  // Inside a report, two embedded messages already count.
  auto in_report = [](const std::string& report) {
    // Writing a length as one char is right only below 128, where the varint is a single byte.
    // With 60 groups the report has 120 + 2 = 122 bytes and the filter 124, so both fit.
    std::string filter = "\x3A" + std::string(1, static_cast<char>(report.size())) + report;
    return "\x12" + std::string(1, static_cast<char>(filter.size())) + filter;
  };
  EXPECT_EQ(outcome(add_filter, in_report(nested_groups(60, "") + "\x08\x01")),
            "filters { reports { report_id: 1 } }");
  // These 98 groups with a field would pass in the top message, where 99 do; the filter and the
  // report around them add two levels and reach the limit.
  std::string deep = nested_groups(98, "\x08\x01");
  // From 128 on a length takes two bytes here: the low 7 bits with the top bit set, then the rest.
  // deep has 98 + 2 + 98 = 198 bytes, written C6 01; report then has 201, written C9 01.
  std::string report = std::string("\x3A") + static_cast<char>(0x80 | (deep.size() & 0x7F)) +
                       static_cast<char>(deep.size() >> 7) + deep;
  std::string filters = std::string("\x12") + static_cast<char>(0x80 | (report.size() & 0x7F)) +
                        static_cast<char>(report.size() >> 7) + report;
  EXPECT_EQ(
      outcome(add_filter, filters),
      err + "OndaraDeviceFilter.reports: AddDeviceFilterRequest.filters: recursion limit reached");
}

TEST(ProtoDecode, RefusesEveryMalformedUtf8Form) {
  struct Utf8Case {
    const char* hex;
    bool valid;
  };
  // The valid rows cover one to four bytes, up to F4 8F BF BF, the last code point U+10FFFF. The
  // refused ones are overlong forms (C0 80, C1 BF, E0 80 80), a surrogate (ED A0 80), values above
  // U+10FFFF (F4 90 80 80), and stray, missing or wrong continuation bytes.
  const Utf8Case utf8_cases[] = {
      {"61 7B 7D", true},    {"C3 A9", true},        {"E2 82 AC", true},     {"F0 9F 9A 80", true},
      {"F4 8F BF BF", true}, {"C0 80", false},       {"C1 BF", false},       {"E0 80 80", false},
      {"ED A0 80", false},   {"F4 90 80 80", false}, {"F5 80 80 80", false}, {"80", false},
      {"E2 82", false},      {"E2 28 A1", false},    {"F0 9F 9A", false},    {"FF", false},
  };
  for (const auto& c : utf8_cases) {
    SCOPED_TRACE(c.hex);
    const std::string json = from_hex(c.hex);
    std::string bytes = "\x0A" + std::string(1, static_cast<char>(json.size())) + json;
    auto reply = decode<systeminfo::SystemInfoReply>(bytes);
    // Ends the test on a mismatch, since the branches below read the value or the error, and only
    // one of them exists.
    ASSERT_EQ(reply.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(reply->json(), json);
    } else {
      EXPECT_EQ(reply.error().text(),
                err + "SystemInfoReply.json: invalid string value: data is not UTF-8 encoded");
    }
  }
}

TEST(ProtoDecode, TruncatedFilterFailsAtEveryCutInsideAField) {
  // A filter with every field set; only the cuts between its fields decode.
  const std::string whole =
      from_hex("08 02 10 B4 24 18 F8 AC 01 20 06 28 01 30 00 3A 04 10 40 18 01");
  // Running ends of the fields: 2, then 3 bytes for vendor_id give 5, 4 for product_id give 9,
  // three fields of 2 reach 15 and the 6 of reports 21. Changing the bytes above means recounting
  // these.
  const std::vector<std::size_t> boundaries = {0, 2, 5, 9, 11, 13, 15, 21};
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto decoded = decode<om::OndaraDeviceFilter>(std::string_view(whole).substr(0, cut));
    // Cuts inside reports (16 to 20) must fail as well, even at 19, where the first inner field is
    // complete.
    const bool at_boundary =
        std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    EXPECT_EQ(decoded.has_value(), at_boundary);
  }
  auto whole_filter = decode<om::OndaraDeviceFilter>(whole);
  ASSERT_TRUE(whole_filter);
  EXPECT_EQ(whole_filter->ShortDebugString(),
            "device_type: Dongle vendor_id: 4660 product_id: 22136 usage: 6 usage_page: 1 "
            "interface_number: 0 "
            "reports { report_count: 64 report_type: Input }");
  EXPECT_EQ(outcome(filter, whole.substr(0, 4)),
            err + "OndaraDeviceFilter.vendor_id: invalid varint");
  // Cut right behind the key 3A, the length itself is missing, which is a varint error. One byte
  // further the length 4 is read but its content is missing, hence the other text below.
  EXPECT_EQ(outcome(filter, whole.substr(0, 16)),
            err + "OndaraDeviceFilter.reports: invalid varint");
  EXPECT_EQ(outcome(filter, whole.substr(0, 17)),
            err + "OndaraDeviceFilter.reports: buffer underflow");
}

}  // namespace
}  // namespace gen_proto
