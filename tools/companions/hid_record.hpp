#pragma once

#include <string>
#include <string_view>

#include "hid.pb.h"

namespace companions {

// Record lines of the bridge's calls. Bytes are written as lower-case
// hexadecimal; in texts, blanks, control characters, '%' and bytes above 0x7E
// are written as %XX, so that a line always splits at its blanks.

// "StartDeviceMonitoring" and one "filter=<vendor>:<product>:<usage page>:<usage>:<interface>"
// per filter, the numbers in hexadecimal, the interface in decimal, '-' for
// an absent field.
std::string describe_monitoring_request(const hid::StartDeviceMonitoringRequest& request);

// "ListenToReports path=<path> flag=<0|1> session_id=<id>".
std::string describe_listen_request(const hid::ListenToReportsRequest& request);

// "<method> path=<path> data=<hex> flag=<0|1> session_id=<id>"; when there is
// a `reply`, " reply=<hex>" follows.
std::string describe_report_call(std::string_view method, const std::string& path,
                                 const std::string& data, bool flag, const std::string& session_id,
                                 const std::string* reply);

// describe_report_call of a Write, SendFeatureReport or GetFeatureReport request.
template <class Request>
std::string describe_report_request(std::string_view method, const Request& request,
                                    const std::string* reply = nullptr) {
  return describe_report_call(method, request.path(), request.data(), request.flag(),
                              request.session_id(), reply);
}

// Appends `bytes` as lower-case hexadecimal.
void append_hex(std::string& out, std::string_view bytes);

// Appends `text`, with the characters that would split or garble a line as %XX.
void append_escaped(std::string& out, std::string_view text);

}  // namespace companions
