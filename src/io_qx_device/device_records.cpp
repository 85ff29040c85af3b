/*
 * Formats a device's channel key and decodes vendor commands and light modes from raw bytes, with
 * short or unknown input falling back to Other.
 */
#include "io_qx_device/device_records.hpp"

#include <fmt/format.h>

namespace io_qx_device {

std::string device_key(std::uint32_t vendor_id, std::uint32_t product_id) {
  return fmt::format("({:04X}|{:04X})", vendor_id, product_id);
}

VendorCommand decode_vendor_command(std::span<const std::uint8_t> report) {
  if (report.size() < 4) return VendorCommand::Other;
  // Lowest byte first: after the lead byte, 0F 01 00 gives 0x00010F, which is Start.
  const std::uint32_t value = report[1] | (report[2] << 8) | (report[3] << 16);
  // Clearing the low two bits makes 0x04 to 0x07 one command and 0x08 to 0x0B another, whatever
  // the other two bytes hold.
  const std::uint8_t low_cleared = report[1] & 0xFC;
  if (value == 0x00000F) return VendorCommand::Stop;
  if (value == 0x00010F) return VendorCommand::Start;
  if (low_cleared == 0x04) return VendorCommand::ChengeLight;
  if (low_cleared == 0x08) return VendorCommand::ChengeSideLight;
  if (value == 0x00000D) return VendorCommand::Reset;
  return VendorCommand::Other;
}

LightMode light_mode_from_reply(const std::optional<std::vector<std::uint8_t>>& answer) {
  if (!answer || answer->size() < 2) return LightMode::Other;
  switch ((*answer)[1]) {
    case 0x15:
      return LightMode::Screen;
    case 0x16:
      return LightMode::Music;
    default:
      return LightMode::Other;
  }
}

}  // namespace io_qx_device
