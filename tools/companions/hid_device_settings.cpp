/*
 * Builds a SimDevice from one line of text: a name, a kind and optional name=value settings.
 * parse_device starts from the defaults of the kind and lets the settings overwrite them one by
 * one. A setting is offered to the BLE settings first, then looked up in the table that settings()
 * holds, and for a dongle finally tried as a dongle setting. The first error ends the parse with a
 * text, so no half-filled device is returned.
 */
#include "hid_device_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "script_values.hpp"

namespace companions {
namespace {

using Result = std::expected<void, std::string>;
using Apply = std::function<Result(SimDevice&, const Setting&)>;

// Keeps out blanks, which part the words of a line, and the colon, which parts the fields of an
// event word in hid_script.cpp, so that a name stays in one piece there.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

std::expected<DeviceKind, std::string> parse_kind(std::string_view word) {
  if (word == "keyboard") return DeviceKind::keyboard;
  if (word == "mouse") return DeviceKind::mouse;
  if (word == "vendor") return DeviceKind::vendor;
  if (word == "dongle") return DeviceKind::dongle;
  if (word == "ble") return DeviceKind::ble;
  return std::unexpected(
      fmt::format("'{}' is not a device kind (keyboard, mouse, vendor, dongle, ble)", word));
}

// An unquoted "none" leaves an optional field out.
bool means_none(const Setting& setting) {
  return !setting.quoted && setting.value == "none";
}

// Makes a table entry that parses a number up to max and hands it to set. The limit keeps the
// value within the target field, as 0xFF does for the one-byte report_id. The setter is captured
// by value because the entry outlives this call.
template <class Setter>
Apply number(std::uint64_t max, Setter set) {
  return [max, set](SimDevice& device, const Setting& setting) -> Result {
    auto value = parse_number(setting.value, max);
    if (!value) return std::unexpected(value.error());
    set(device, *value);
    return {};
  };
}

// Makes a table entry for a text field that can be absent. An unquoted none calls clear, while a
// quoted none is stored as the word itself.
template <class Set, class Clear>
Apply optional_text(Set set, Clear clear) {
  return [set, clear](SimDevice& device, const Setting& setting) -> Result {
    if (means_none(setting)) {
      clear(device);
    } else {
      set(device, std::string(setting.value));
    }
    return {};
  };
}

// Names are tried before numbers: screen gives 0x15 and other gives 0. The number parser's own
// error is replaced by one that lists the names too.
std::expected<std::uint8_t, std::string> parse_light_mode(std::string_view word) {
  if (word == "screen") return kModeScreen;
  if (word == "music") return kModeMusic;
  if (word == "other") return std::uint8_t{0};
  auto byte = parse_number(word, 0xFF);
  if (!byte) {
    return std::unexpected(fmt::format("'{}' is neither screen, music, other nor a byte", word));
  }
  return static_cast<std::uint8_t>(*byte);
}

// Built once, on the first call. The keys are views of string literals, so they stay valid, and
// the map's order makes the names in parse_device's error message come out sorted.
const std::map<std::string_view, Apply>& settings() {
  static const std::map<std::string_view, Apply> table = {
      {"path",
       [](SimDevice& device, const Setting& setting) -> Result {
         if (setting.value.empty()) return std::unexpected(std::string("a path cannot be empty"));
         device.hid.set_path(std::string(setting.value));
         return {};
       }},
      {"vendor_id", number(UINT32_MAX, [](SimDevice& d, auto v) { d.hid.set_vendor_id(v); })},
      {"product_id", number(UINT32_MAX, [](SimDevice& d, auto v) { d.hid.set_product_id(v); })},
      {"usage_page", number(UINT32_MAX, [](SimDevice& d, auto v) { d.hid.set_usage_page(v); })},
      {"usage", number(UINT32_MAX, [](SimDevice& d, auto v) { d.hid.set_usage(v); })},
      {"locked_by",
       number(UINT64_MAX, [](SimDevice& d, auto v) { d.hid.set_locked_by_client_id(v); })},
      {"id", number(UINT32_MAX, [](SimDevice& d, auto v) { d.device_id = v; })},
      {"report_id", number(0xFF, [](SimDevice& d, auto v) { d.report_id = v; })},
      {"reply_delay_ms",
       number(UINT32_MAX,
              [](SimDevice& d, auto v) { d.reply_delay = std::chrono::milliseconds(v); })},
      {"product", optional_text([](SimDevice& d, auto v) { d.hid.set_product_string(v); },
                                [](SimDevice& d) { d.hid.clear_product_string(); })},
      {"manufacturer", optional_text([](SimDevice& d, auto v) { d.hid.set_manufacturer_string(v); },
                                     [](SimDevice& d) { d.hid.clear_manufacturer_string(); })},
      {"interface",
       [](SimDevice& device, const Setting& setting) -> Result {
         if (means_none(setting)) {
           device.hid.clear_interface_number();
           return {};
         }
         // Signed, unlike the ids, so a negative interface number is accepted.
         auto number = parse_int(setting.value, INT32_MIN, INT32_MAX);
         if (!number) return std::unexpected(number.error());
         device.hid.set_interface_number(static_cast<std::int32_t>(*number));
         return {};
       }},
      {"mode",
       [](SimDevice& device, const Setting& setting) -> Result {
         auto mode = parse_light_mode(setting.value);
         if (!mode) return std::unexpected(mode.error());
         device.light_mode = *mode;
         return {};
       }},
      {"silent_reads",
       [](SimDevice& device, const Setting& setting) -> Result {
         if (setting.value == "all") {
           device.silent_reads = kAllReads;
           return {};
         }
         if (setting.value == "hang") {
           device.hung_reads = true;
           return {};
         }
         // The top value is left out because it stands for every read and is written as all.
         auto count = parse_uint(setting.value, kAllReads - 1);
         if (!count) return std::unexpected(count.error());
         device.silent_reads = *count;
         return {};
       }},
  };
  return table;
}

}  // namespace

std::expected<std::uint8_t, std::string> light_mode_byte(std::string_view word) {
  return parse_light_mode(word);
}

std::expected<SimDevice, std::string> parse_device(std::string_view text) {
  // At most three pieces, so the settings stay together in words[2] for split_settings to take
  // apart.
  auto words = split_words(text, 3);
  if (words.size() < 2) {
    return std::unexpected(
        std::string("expected: <name> <keyboard|mouse|vendor|dongle|ble> [name=value ...]"));
  }
  if (!std::ranges::all_of(words[0], is_name_character)) {
    return std::unexpected(
        fmt::format("'{}' is not a device name (letters, digits, '_', '-', '.')", words[0]));
  }
  auto kind = parse_kind(words[1]);
  if (!kind) return std::unexpected(kind.error());
  auto device = default_device(*kind, std::string(words[0]));
  auto given = split_settings(words.size() > 2 ? words[2] : std::string_view{});
  if (!given) return std::unexpected(given.error());
  bool path_given = false;
  for (const auto& setting : *given) {
    // The outer test asks whether the name is a BLE setting at all, the inner one whether its
    // value was accepted. This comes before the table lookup for every kind of device, so a name
    // known to both goes to the BLE settings.
    if (auto ble = apply_ble_setting(device, setting.name, setting.value)) {
      if (!*ble) return std::unexpected(fmt::format("{}: {}", setting.name, ble->error()));
      continue;
    }
    auto apply = settings().find(setting.name);
    // Dongle settings are tried only when the table lacks the name, so a table entry takes
    // precedence.
    if (apply == settings().end() && device.kind == DeviceKind::dongle) {
      if (auto applied = apply_dongle_setting(device.dongle, setting.name, setting.value)) {
        if (!*applied)
          return std::unexpected(fmt::format("{}: {}", setting.name, applied->error()));
        continue;
      }
    }
    if (apply == settings().end()) {
      std::vector<std::string_view> known;
      for (const auto& [name, unused] : settings()) known.push_back(name);
      return std::unexpected(fmt::format("'{}' is not a device setting (settings: {})",
                                         setting.name, fmt::join(known, ", ")));
    }
    if (auto applied = apply->second(device, setting); !applied) {
      return std::unexpected(fmt::format("{}: {}", setting.name, applied.error()));
    }
    path_given = path_given || setting.name == "path";
  }
  // default_device built a path from the default ids, but settings may have changed them since: a
  // keyboard whose product id becomes 0x00C8 needs pid_00c8 instead of pid_00c5. A path given in
  // the line is kept.
  if (!path_given) device.hid.set_path(simulated_path(device.hid, device.name));
  return device;
}

}  // namespace companions
