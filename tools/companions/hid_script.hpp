#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hid.pb.h"
#include "hid_devices.hpp"
#include "script.hpp"
#include "timeline.hpp"

namespace companions {

// A ClientInfo item; without `info`, the stream's own (see HidScript).
struct ClientInfoItem {
  std::optional<hid::ClientInfo> info;
};

// A DeviceEventList of event type 1 for the devices that pass the request's
// filters, or for all of them.
struct ArrivalsItem {
  bool all_devices = false;
};

// A DeviceEventList as scripted: each event's type and device (none: an
// event without a device).
struct EventsItem {
  struct Event {
    std::int32_t type = 1;
    std::optional<hid::HidDevice> device;
  };
  std::vector<Event> events;
};

// A MonitoringResponse with neither member.
struct EmptyItem {};

// A MonitoringResponse of exactly these bytes (well-formed fields at the top,
// anything inside them).
struct RawItem {
  std::string bytes;
};

using MonitorItemKind = std::variant<ClientInfoItem, ArrivalsItem, EventsItem, EmptyItem, RawItem>;

// One item of the monitoring stream, sent `at` after the stream opened.
struct MonitorItem {
  std::chrono::milliseconds at{0};
  MonitorItemKind kind;
};

// A plausible version of the bridge.
hid::VersionResponse default_version();

// What hidbridge_host.exe plays: its version, its devices, the items of every
// monitoring stream (none given: its ClientInfo, then the arrivals) and how
// that stream ends. Without `client_info`, stream n has client id n and
// session id "sim-session-n".
struct HidScript {
  hid::VersionResponse version = default_version();
  std::vector<SimDevice> devices = default_devices();
  std::vector<MonitorItem> monitor_items;
  StreamEnd monitor_end;
  std::optional<hid::ClientInfo> client_info;
  // Set by the first device or no_devices line; lines that name a device
  // before it mean the defaults, and then none may be declared.
  bool devices_declared = false;
  bool default_devices_named = false;
};

// Adds the keys version, client_info, device, no_devices, item, monitor_end,
// report, listen_end and device_fail.
void add_hid_keys(KeyHandlers& keys, HidScript& script);

}  // namespace companions
