/*
 * Builds the reports sent to a BLE device and sorts the ones it sends back. Outgoing reports start
 * with their prefix, while incoming ones have the report id in front and are judged by their
 * second byte. Reply payloads cut out here pass through the listener's queue before the ID is read
 * from them.
 */
#include "io_qx_device/ble_reports.hpp"

#include <algorithm>

#include "io_qx_device/codec.hpp"
#include "io_qx_device/device_records.hpp"

namespace io_qx_device {

namespace {

constexpr std::uint8_t kScreenLight = 0x0E;
constexpr std::uint8_t kMusicLight = 0x0D;

// Sized in one go: g++ 12 warns wrongly about inserting into a short vector.
std::vector<std::uint8_t> light_report(std::uint8_t source, std::span<const std::uint8_t> data) {
  // Three bytes of header come before the data, so empty data still gives a report of 3 bytes.
  std::vector<std::uint8_t> report(3 + data.size());
  report[0] = BLE_LIGHT_PREFIX[0];
  report[1] = BLE_LIGHT_PREFIX[1];
  report[2] = source;
  std::copy(data.begin(), data.end(), report.begin() + 3);
  return report;
}

}  // namespace

std::vector<std::uint8_t> ble_init_report() {
  return {BLE_READY};
}

std::vector<std::uint8_t> ble_screen_report(std::span<const std::uint8_t> colour) {
  return light_report(kScreenLight, colour);
}

// Levels 3.7 and 18.0 become the bytes 0x03 and 0x12, packed as 0x23, so the report is 56 0C 0D
// 23.
std::vector<std::uint8_t> ble_music_report(const std::vector<float>& levels) {
  return light_report(kMusicLight, pack_levels(levels_to_bytes(levels)));
}

// The command 8F in mode 0 gives ten bytes: 55, 8F, six zeros, the checksum 70 and a last zero.
std::vector<std::uint8_t> ble_command_report(const std::vector<std::uint8_t>& command,
                                             std::uint8_t checksum_mode) {
  std::vector<std::uint8_t> report{BLE_REPLY_PREFIX};
  const auto frame = encode_frame(command, checksum_mode);
  report.insert(report.end(), frame.begin(), frame.end());
  return report;
}

std::optional<std::uint32_t> ble_id_from_reply(
    const std::optional<std::vector<std::uint8_t>>& reply) {
  if (!reply || reply->size() < 5) return std::nullopt;
  const auto& r = *reply;
  // Each byte is widened before its shift, as a high byte of 0x80 or more would not fit a signed
  // int. Bytes 78 56 34 12 give 0x12345678.
  return static_cast<std::uint32_t>(r[1]) | (static_cast<std::uint32_t>(r[2]) << 8) |
         (static_cast<std::uint32_t>(r[3]) << 16) | (static_cast<std::uint32_t>(r[4]) << 24);
}

BleInput classify_ble_report(std::span<const std::uint8_t> report) {
  BleInput input;
  if (report.size() < 2) {
    input.kind = BleInput::Kind::too_short;
    return input;
  }
  switch (report[1]) {
    case BLE_REPLY_PREFIX:
      input.kind = BleInput::Kind::reply;
      input.payload.assign(report.begin() + 2, report.end());
      break;
    case BLE_VENDOR_PREFIX:
      input.kind = BleInput::Kind::vendor;
      // Only the report id is cut off: the decoder expects a lead byte, here the prefix, before
      // the three command bytes.
      input.command = decode_vendor_command(report.subspan(1));
      break;
    case BLE_READY:
      input.kind = BleInput::Kind::ready;
      break;
    case BLE_NOT_READY:
      input.kind = BleInput::Kind::not_ready;
      break;
    default:
      input.kind = BleInput::Kind::other;
      break;
  }
  return input;
}

}  // namespace io_qx_device
