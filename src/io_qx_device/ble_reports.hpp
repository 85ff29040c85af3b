#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "shared/types.hpp"

namespace io_qx_device {

// The bytes that a BLE HID device is sent and sends back, without the report
// id that the report operations put in front. Plain functions over bytes, so
// that they can be fed anything.

inline constexpr std::array<std::uint8_t, 2> BLE_LIGHT_PREFIX = {0x56, 0x0C};
inline constexpr std::uint8_t BLE_REPLY_PREFIX = 0x55;
inline constexpr std::uint8_t BLE_VENDOR_PREFIX = 0x66;
inline constexpr std::uint8_t BLE_READY = 0x77;
inline constexpr std::uint8_t BLE_NOT_READY = 0x88;

// The one-byte init report that asks the device to announce that it is ready.
std::vector<std::uint8_t> ble_init_report();

// The light report of a screen colour: the prefix, 0x0E, then the colour's
// bytes as they stand (none for an empty colour).
std::vector<std::uint8_t> ble_screen_report(std::span<const std::uint8_t> colour);

// The light report of music levels: the prefix, 0x0D, then the levels as
// bytes packed two to a byte (a last odd level is dropped).
std::vector<std::uint8_t> ble_music_report(const std::vector<float>& levels);

// A command as the device takes it: the reply prefix, then the command's
// frame in `checksum_mode`.
std::vector<std::uint8_t> ble_command_report(const std::vector<std::uint8_t>& command,
                                             std::uint8_t checksum_mode);

// The ID in bytes 1 to 4 of a reply payload, lowest first; none for no reply
// or one shorter than 5 bytes.
std::optional<std::uint32_t> ble_id_from_reply(
    const std::optional<std::vector<std::uint8_t>>& reply);

// What one input report of the device (report id first) is.
struct BleInput {
  enum class Kind {
    too_short,  // fewer than two bytes: nothing to go by
    reply,      // 0x55: `payload` holds the bytes after the prefix
    vendor,     // 0x66: `command` is the device's vendor command
    ready,      // 0x77
    not_ready,  // 0x88
    other,      // any other prefix
  };
  Kind kind = Kind::other;
  std::vector<std::uint8_t> payload;
  shared::VendorCommand command = shared::VendorCommand::Other;
};

// Sorts an input report by its byte 1. Never fails: any bytes give a kind.
BleInput classify_ble_report(std::span<const std::uint8_t> report);

}  // namespace io_qx_device
