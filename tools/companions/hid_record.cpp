/*
 * Turns requests into single record lines whose fields are parted by blanks. Paths and session ids
 * pass through append_escaped and report bytes through append_hex, so neither can add a blank of
 * its own. append_field puts the blank before a field, which lets the describe functions simply
 * add one field after another.
 */
#include "hid_record.hpp"

#include <fmt/format.h>

namespace companions {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void append_field(std::string& out, std::string_view name, std::string_view text) {
  out += ' ';
  out += name;
  out += '=';
  append_escaped(out, text);
}

}  // namespace

void append_hex(std::string& out, std::string_view bytes) {
  // Taken as unsigned, since a negative char would give an index outside the digit table.
  for (unsigned char byte : bytes) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
}

void append_escaped(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    // The percent sign is escaped too, so that a written %XX is unambiguous: "a%b c" becomes
    // a%25b%20c.
    if (c <= 0x20 || c > 0x7E || c == '%') {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string describe_monitoring_request(const hid::StartDeviceMonitoringRequest& request) {
  std::string line = "StartDeviceMonitoring";
  // Keeps an absent field (-) apart from one that holds zero (0000).
  auto hex_or_dash = [](bool present, std::uint32_t value) {
    return present ? fmt::format("{:04x}", value) : std::string("-");
  };
  for (const auto& filter : request.filters()) {
    line += fmt::format(
        " filter={}:{}:{}:{}:{}", hex_or_dash(filter.has_vendor_id(), filter.vendor_id()),
        hex_or_dash(filter.has_product_id(), filter.product_id()),
        hex_or_dash(filter.has_usage_page(), filter.usage_page()),
        hex_or_dash(filter.has_usage(), filter.usage()),
        filter.has_interface_number() ? std::to_string(filter.interface_number()) : "-");
  }
  return line;
}

std::string describe_listen_request(const hid::ListenToReportsRequest& request) {
  std::string line = "ListenToReports";
  append_field(line, "path", request.path());
  line += request.flag() ? " flag=1" : " flag=0";
  append_field(line, "session_id", request.session_id());
  return line;
}

std::string describe_report_call(std::string_view method, const std::string& path,
                                 const std::string& data, bool flag, const std::string& session_id,
                                 const std::string* reply) {
  std::string line;
  // Two digits per byte; 48 covers the fixed labels, which take 38 characters at most. Escaping
  // can make the texts longer than reserved, and the string then grows.
  line.reserve(method.size() + path.size() + session_id.size() + 2 * data.size() +
               (reply ? 2 * reply->size() : 0) + 48);
  line += method;
  append_field(line, "path", path);
  line += " data=";
  append_hex(line, data);
  line += flag ? " flag=1" : " flag=0";
  append_field(line, "session_id", session_id);
  // A null reply leaves the field out; an empty reply still writes reply= with nothing after it.
  if (reply) {
    line += " reply=";
    append_hex(line, *reply);
  }
  return line;
}

}  // namespace companions
