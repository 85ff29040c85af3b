/*
 * Builds the stream items that the tests push to the client: event makes one entry, events wraps a
 * list of them, client_info fills the other kind of item, and undecodable makes a broken one.
 */
#pragma once

#include <google/protobuf/unknown_field_set.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hid.pb.h"

namespace hid_test {

inline hid::MonitoringResponse client_info(std::uint64_t client_id, std::string session_id) {
  hid::MonitoringResponse item;
  item.mutable_client_info()->set_client_id(client_id);
  item.mutable_client_info()->set_session_id(std::move(session_id));
  return item;
}

inline hid::DeviceEvent event(std::int32_t type, std::optional<hid::HidDevice> device) {
  hid::DeviceEvent entry;
  entry.set_event_type(type);
  // Without a device the submessage stays unset, which a receiver can tell from an empty device.
  if (device) *entry.mutable_device() = std::move(*device);
  return entry;
}

inline hid::MonitoringResponse events(std::vector<hid::DeviceEvent> list) {
  hid::MonitoringResponse item;
  auto& target = *item.mutable_device_event_list();
  for (auto& entry : list) *target.add_events() = std::move(entry);
  return item;
}

// An item that our decoder refuses: field 1 with the wrong wire type.
inline hid::MonitoringResponse undecodable() {
  hid::MonitoringResponse item;
  // Unknown fields are serialized with the message, so the bad field reaches the client.
  item.GetReflection()->MutableUnknownFields(&item)->AddFixed32(1, 7);
  return item;
}

}  // namespace hid_test
