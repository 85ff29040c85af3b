/*
 * Reads the script lines of a simulated HID bridge into a HidScript, with one handler for each
 * key. Lines depend on the ones before: a line can name only a device that already exists, and the
 * first device or no_devices line drops the default devices, or is refused if an earlier line has
 * named one of them. named_device and declare_devices keep this rule through two flags in the
 * script. The parse helpers return either a value or an error text, which the handlers pass on.
 */
#include "hid_script.hpp"

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "hid_device_settings.hpp"
#include "script_values.hpp"

namespace companions {
namespace {

// One hour.
constexpr std::uint64_t kMaxAtMs = 3'600'000;
// The calls that name a device by its path.
constexpr std::array<std::string_view, 4> kDeviceMethods = {
    "ListenToReports", "Write", "SendFeatureReport", "GetFeatureReport"};

using Result = std::expected<void, std::string>;

// Gives an empty word where the line has too few, so a handler can leave the complaint to the
// parser of that word.
std::string_view word_at(const std::vector<std::string_view>& words, std::size_t index) {
  return index < words.size() ? words[index] : std::string_view{};
}

std::expected<std::chrono::milliseconds, std::string> parse_at(std::string_view word) {
  auto at = parse_uint(word, kMaxAtMs);
  if (!at) return std::unexpected(at.error());
  return std::chrono::milliseconds(*at);
}

// The device a line names. Before any device is declared the names are those
// of the default devices, which then stay.
std::expected<SimDevice*, std::string> named_device(HidScript& script, std::string_view name) {
  auto found = std::ranges::find(script.devices, name, &SimDevice::name);
  if (found == script.devices.end()) {
    std::vector<std::string_view> names;
    for (const auto& device : script.devices) names.push_back(device.name);
    return std::unexpected(
        fmt::format("no device is named '{}' (devices: {})", name, fmt::join(names, ", ")));
  }
  if (!script.devices_declared) script.default_devices_named = true;
  // The pointer goes into script.devices and holds only until that vector changes, so callers use
  // it at once and do not store it.
  return &*found;
}

Result declare_devices(HidScript& script) {
  // Only the first declaration clears the list; later ones add to it. A report line for the
  // default keyboard followed by a device line fails, since clearing would drop the report along
  // with its device.
  if (script.devices_declared) return {};
  if (script.default_devices_named) {
    return std::unexpected(
        std::string("earlier lines name the default devices; declare devices before naming them"));
  }
  script.devices.clear();
  script.devices_declared = true;
  return {};
}

std::expected<hid::ClientInfo, std::string> parse_client_info(std::string_view text) {
  auto words = split_words(text, 2);
  if (words.empty()) return std::unexpected(std::string("expected: <client id> [session id]"));
  auto id = parse_uint(words[0], UINT64_MAX);
  if (!id) return std::unexpected(id.error());
  hid::ClientInfo info;
  info.set_client_id(*id);
  // A missing second word gives an empty session id.
  info.set_session_id(std::string(word_at(words, 1)));
  return info;
}

// "<type>:<device>[:<locked by>]", or "<type>:-" for an event without a device.
std::expected<EventsItem::Event, std::string> parse_event(HidScript& script,
                                                          std::string_view word) {
  auto first = word.find(':');
  if (first == std::string_view::npos) {
    return std::unexpected(fmt::format("'{}' is not <type>:<device>[:<locked by>]", word));
  }
  auto type = parse_int(word.substr(0, first), INT32_MIN, INT32_MAX);
  if (!type) return std::unexpected(type.error());
  EventsItem::Event event{static_cast<std::int32_t>(*type), std::nullopt};
  auto rest = word.substr(first + 1);
  auto second = rest.find(':');
  // Without a second colon, second is npos and substr takes the whole rest. 1:keyboard:7 gives
  // type 1, device keyboard and lock owner 7.
  auto name = rest.substr(0, second);
  if (name == "-" && second == std::string_view::npos) return event;
  auto device = named_device(script, name);
  if (!device) return std::unexpected(device.error());
  // A copy, so a lock owner set below shows in this event only and not in the device itself.
  event.device = (*device)->hid;
  if (second != std::string_view::npos) {
    auto locked_by = parse_uint(rest.substr(second + 1), UINT64_MAX);
    if (!locked_by) return std::unexpected(locked_by.error());
    event.device->set_locked_by_client_id(*locked_by);
  }
  return event;
}

std::expected<MonitorItemKind, std::string> parse_item_kind(HidScript& script,
                                                            std::string_view kind,
                                                            std::string_view rest) {
  if (kind == "client_info") {
    // A bare client_info gives an item without information of its own.
    if (rest.empty()) return ClientInfoItem{};
    auto info = parse_client_info(rest);
    if (!info) return std::unexpected(info.error());
    return ClientInfoItem{*info};
  }
  if (kind == "arrivals") {
    if (!rest.empty() && rest != "all")
      return std::unexpected(std::string("expected: arrivals [all]"));
    return ArrivalsItem{rest == "all"};
  }
  if (kind == "events") {
    EventsItem item;
    for (auto word : split_words(rest)) {
      auto event = parse_event(script, word);
      if (!event) return std::unexpected(event.error());
      item.events.push_back(*event);
    }
    return item;
  }
  if (kind == "empty") {
    if (!rest.empty()) return std::unexpected(std::string("'empty' takes nothing after it"));
    return EmptyItem{};
  }
  if (kind == "raw") {
    auto bytes = parse_hex_bytes(rest);
    if (!bytes) return std::unexpected(bytes.error());
    // The bytes are checked only for their wire format, without a message type. 08 01 is a whole
    // field and passes; 08 alone lacks its value and fails.
    google::protobuf::UnknownFieldSet fields;
    if (!fields.ParseFromString(*bytes)) {
      return std::unexpected(std::string("the bytes are not a sequence of whole fields"));
    }
    return RawItem{*bytes};
  }
  return std::unexpected(
      fmt::format("'{}' is not an item kind (client_info, arrivals, events, empty, raw)", kind));
}

Result set_end(StreamEnd& target, std::string_view text) {
  // Either kind of end blocks another, so a second line cannot silently replace the first.
  if (target.after_items || target.after_time) {
    return std::unexpected(std::string("the stream's end is already set by an earlier line"));
  }
  auto end = parse_stream_end(text);
  if (!end) return std::unexpected(end.error());
  target = *end;
  return {};
}

}  // namespace

hid::VersionResponse default_version() {
  hid::VersionResponse version;
  version.set_base_version("2.4.1");
  version.set_git_hash("c0ffee1");
  version.set_full_version("2.4.1-c0ffee1");
  return version;
}

// The handlers capture the script by reference, so it must outlive keys. They have to run in the
// order of the script's lines, since they rely on devices that earlier lines declared.
void add_hid_keys(KeyHandlers& keys, HidScript& script) {
  keys["version"] = [&script](const std::string& value) -> Result {
    auto words = split_words(value, 3);
    if (words.size() != 3) {
      return std::unexpected(std::string("expected: <base version> <git hash> <full version>"));
    }
    script.version.set_base_version(std::string(words[0]));
    script.version.set_git_hash(std::string(words[1]));
    script.version.set_full_version(std::string(words[2]));
    return {};
  };
  keys["client_info"] = [&script](const std::string& value) -> Result {
    auto info = parse_client_info(value);
    if (!info) return std::unexpected(info.error());
    script.client_info = *info;
    return {};
  };
  keys["device"] = [&script](const std::string& value) -> Result {
    // Must come before the duplicate check below: a script may declare its own keyboard, which
    // would otherwise clash with the default device of that name.
    if (auto declared = declare_devices(script); !declared) return declared;
    auto device = parse_device(value);
    if (!device) return std::unexpected(device.error());
    // named_device takes the first match by name, and calls name a device by its path, so both
    // have to be unique.
    for (const auto& other : script.devices) {
      if (other.name == device->name) {
        return std::unexpected(fmt::format("a device is already named '{}'", other.name));
      }
      if (other.hid.path() == device->hid.path()) {
        return std::unexpected(fmt::format("device '{}' has that path already", other.name));
      }
    }
    script.devices.push_back(std::move(*device));
    return {};
  };
  keys["no_devices"] = [&script](const std::string& value) -> Result {
    if (!value.empty()) return std::unexpected(std::string("takes no value"));
    // A repeated no_devices line is accepted, as the list is still empty then.
    if (script.devices_declared && !script.devices.empty()) {
      return std::unexpected(std::string("earlier lines declare devices"));
    }
    return declare_devices(script);
  };
  keys["item"] = [&script](const std::string& value) -> Result {
    // The limit keeps all that follows the kind in one piece, which parse_item_kind reads by the
    // rules of that kind.
    auto words = split_words(value, 3);
    if (words.size() < 2) return std::unexpected(std::string("expected: <at ms> <kind> ..."));
    auto at = parse_at(words[0]);
    if (!at) return std::unexpected(at.error());
    auto kind = parse_item_kind(script, words[1], word_at(words, 2));
    if (!kind) return std::unexpected(kind.error());
    // Items keep the order of their lines; they are not sorted by time here.
    script.monitor_items.push_back({*at, std::move(*kind)});
    return {};
  };
  keys["monitor_end"] = [&script](const std::string& value) -> Result {
    return set_end(script.monitor_end, value);
  };
  keys["report"] = [&script](const std::string& value) -> Result {
    auto words = split_words(value, 3);
    if (words.size() < 3) {
      return std::unexpected(std::string("expected: <device> <at ms> <command name|hex bytes>"));
    }
    auto device = named_device(script, words[0]);
    if (!device) return std::unexpected(device.error());
    auto at = parse_at(words[1]);
    if (!at) return std::unexpected(at.error());
    // A command name is tried first. Start on a device with report id 5 gives 05 0F 01 00, and on
    // a BLE device 05 66 0F 01 00.
    auto data = vendor_command_report(words[2], (*device)->report_id);
    // A BLE device sends its vendor commands behind their own prefix.
    if (data && (*device)->kind == DeviceKind::ble) data->insert(1, 1, '\x66');
    // Hexadecimal bytes are taken as they stand, with no report id or BLE prefix added.
    if (!data) {
      auto bytes = parse_hex_bytes(words[2]);
      if (!bytes)
        return std::unexpected(
            fmt::format("'{}' is neither a vendor command name "
                        "(Start, Stop, ChengeLight, ChengeSideLight, "
                        "Reset) nor hexadecimal bytes",
                        words[2]));
      data = *bytes;
    }
    (*device)->reports.push_back({*at, std::move(*data)});
    return {};
  };
  keys["listen_end"] = [&script](const std::string& value) -> Result {
    auto words = split_words(value, 2);
    // A line without words gives an empty name, which named_device answers with the list of
    // devices.
    auto device = named_device(script, word_at(words, 0));
    if (!device) return std::unexpected(device.error());
    return set_end((*device)->listen_end, word_at(words, 1));
  };
  // Sets the status with which one method answers on one device. A second line for the same pair
  // replaces the first.
  keys["device_fail"] = [&script](const std::string& value) -> Result {
    auto words = split_words(value, 3);
    auto device = named_device(script, word_at(words, 0));
    if (!device) return std::unexpected(device.error());
    auto method = word_at(words, 1);
    if (std::ranges::find(kDeviceMethods, method) == kDeviceMethods.end()) {
      return std::unexpected(fmt::format("the second word must be one of the methods {}",
                                         fmt::join(kDeviceMethods, ", ")));
    }
    auto status = parse_failure(word_at(words, 2));
    if (!status) return std::unexpected(status.error());
    (*device)->failures.insert_or_assign(std::string(method), *status);
    return {};
  };
}

}  // namespace companions
