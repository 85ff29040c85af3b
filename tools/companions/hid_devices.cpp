/*
 * Supplies simulated HID interfaces with their defaults, paths and answers. default_device fills a
 * SimDevice from the values of its kind, and simulated_path derives the path from the ids and the
 * name. For a feature read, feature_answer looks at the command in the last report sent and places
 * the frame that answer_frame builds behind the report id. No state is kept here: the caller
 * passes in the device and the last report.
 */
#include "hid_devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace companions {
namespace {

constexpr std::uint8_t kIdQuery = 0x8F;
constexpr std::uint8_t kLightModeQuery = 0x87;
// A command frame: the command, its bytes, the checksum in byte 7, one spare.
constexpr std::size_t kFrameLength = 9;
constexpr std::size_t kChecksumAt = 7;
// Windows names HID interfaces by this class in their paths.
constexpr std::string_view kHidInterfaceClass = "4d1e55b2-f16f-11cf-88cb-001111000030";

struct KindDefaults {
  std::uint32_t product_id;
  int interface_number;
  std::uint32_t usage_page;
  std::uint32_t usage;
  std::string_view product;
  std::uint32_t device_id;
  std::uint8_t light_mode;
};

// The keyboard and vendor kinds share product id 0x00C5 and the product string; interface numbers
// 2 and 3 and their usages tell them apart.
KindDefaults defaults_of(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::keyboard:
      return {0x00C5, 2, 0xFF60, 0x61, "Simulated Keyboard", 305, kModeScreen};
    case DeviceKind::mouse:
      return {0x00C6, 1, 0xFF60, 0x61, "Simulated Mouse", 306, kModeMusic};
    case DeviceKind::vendor:
      return {0x00C5, 3, 0xFF00, 0x01, "Simulated Keyboard", 0, 0};
    case DeviceKind::dongle:
      return {0x00C7, 1, 0xFF02, 0x02, "Simulated Receiver", 0, 0};
    case DeviceKind::ble:
      return {0x00B5, 0, 0xFF55, 0x01, "Simulated BLE Keyboard", 307, kModeScreen};
  }
  // Reached only by a value outside the enumerators; the fields are then zero or empty.
  return {};
}

struct NamedCommand {
  std::string_view name;
  std::array<std::uint8_t, 3> bytes;
};

constexpr std::array<NamedCommand, 5> kVendorCommands = {{
    {"Start", {0x0F, 0x01, 0x00}},
    {"Stop", {0x0F, 0x00, 0x00}},
    {"ChengeLight", {0x04, 0x00, 0x00}},
    {"ChengeSideLight", {0x08, 0x00, 0x00}},
    {"Reset", {0x0D, 0x00, 0x00}},
}};

bool same_name(std::string_view a, std::string_view b) {
  // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Example: the default keyboard's ID 305 is 0x131, so its ID answer is 8F 31 01 00 00 00 00 3E 00.
// The first seven bytes add up to 0xC1, whose complement is 0x3E.
std::string answer_frame(const SimDevice& device, std::uint8_t command) {
  std::string frame(kFrameLength, '\0');
  frame[0] = static_cast<char>(command);
  if (command == kIdQuery) {
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(device.device_id >> (8 * i));
  } else {
    frame[1] = static_cast<char>(device.light_mode);
  }
  // The sum wraps at 256. Storing its complement makes bytes 0 to 7 add up to 0xFF, again modulo
  // 256.
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kChecksumAt; ++i) sum += static_cast<std::uint8_t>(frame[i]);
  frame[kChecksumAt] = static_cast<char>(~sum);
  return frame;
}

SimDevice default_device(DeviceKind kind, std::string name) {
  auto defaults = defaults_of(kind);
  SimDevice device;
  device.kind = kind;
  device.name = std::move(name);
  device.hid.set_vendor_id(0x1A2B);
  device.hid.set_product_id(defaults.product_id);
  device.hid.set_product_string(std::string(defaults.product));
  device.hid.set_manufacturer_string("Ondara Simulations");
  device.hid.set_interface_number(defaults.interface_number);
  device.hid.set_usage_page(defaults.usage_page);
  device.hid.set_usage(defaults.usage);
  // simulated_path reads the ids and the interface number, so they have to be set before this.
  device.hid.set_path(simulated_path(device.hid, device.name));
  device.device_id = defaults.device_id;
  device.light_mode = defaults.light_mode;
  return device;
}

// The default keyboard's path starts with \\?\hid#vid_1a2b&pid_00c5&mi_02#sim&keyboard# and ends
// with the interface class in braces. Without an interface number the &mi_ part is left out.
std::string simulated_path(const hid::HidDevice& hid, std::string_view name) {
  auto interface =
      hid.has_interface_number() ? fmt::format("&mi_{:02}", hid.interface_number()) : std::string();
  return fmt::format("\\\\?\\hid#vid_{:04x}&pid_{:04x}{}#sim&{}#{{{}}}", hid.vendor_id(),
                     hid.product_id(), interface, name, kHidInterfaceClass);
}

std::vector<SimDevice> default_devices() {
  std::vector<SimDevice> devices;
  devices.push_back(default_device(DeviceKind::keyboard, "keyboard"));
  devices.push_back(default_device(DeviceKind::mouse, "mouse"));
  devices.push_back(default_device(DeviceKind::vendor, "vendor"));
  devices.push_back(default_device(DeviceKind::dongle, "receiver"));
  devices.push_back(default_device(DeviceKind::ble, "ble"));
  return devices;
}

std::string feature_answer(const SimDevice& device, std::string_view last_sent,
                           std::string_view request) {
  if (request.empty()) return {};
  std::string reply(request.size(), '\0');
  reply[0] = request[0];
  // Byte 0 of a sent report is its report id and byte 1 the command, so a shorter one carries no
  // command.
  if (last_sent.size() < 2) return reply;
  auto command = static_cast<std::uint8_t>(last_sent[1]);
  // answer_frame takes every command but 0x8F for a light-mode query, so others have to be stopped
  // here.
  if (command != kIdQuery && command != kLightModeQuery) return reply;
  auto frame = answer_frame(device, command);
  // The check for an empty request keeps size() - 1 from wrapping. A 4-byte request gets the
  // report id and the first 3 bytes of the frame.
  std::copy_n(frame.begin(), std::min(frame.size(), reply.size() - 1), reply.begin() + 1);
  return reply;
}

std::optional<std::string> vendor_command_report(std::string_view name, std::uint8_t report_id) {
  for (const auto& command : kVendorCommands) {
    if (!same_name(name, command.name)) continue;
    // Start with report id 5 gives 05 0F 01 00.
    std::string report(1, static_cast<char>(report_id));
    for (auto byte : command.bytes) report.push_back(static_cast<char>(byte));
    return report;
  }
  return std::nullopt;
}

// An empty filter list passes no device, while a filter without fields passes any. The interface
// number needs the extra presence test because an absent one reads as 0 and would match a filter
// for interface 0.
bool passes_filters(const hid::HidDevice& device,
                    const google::protobuf::RepeatedPtrField<hid::MonitoringFilter>& filters) {
  return std::ranges::any_of(filters, [&device](const hid::MonitoringFilter& filter) {
    return (!filter.has_vendor_id() || filter.vendor_id() == device.vendor_id()) &&
           (!filter.has_product_id() || filter.product_id() == device.product_id()) &&
           (!filter.has_usage_page() || filter.usage_page() == device.usage_page()) &&
           (!filter.has_usage() || filter.usage() == device.usage()) &&
           (!filter.has_interface_number() ||
            (device.has_interface_number() &&
             filter.interface_number() == device.interface_number()));
  });
}

}  // namespace companions
