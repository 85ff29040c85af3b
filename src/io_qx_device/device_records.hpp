#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/types.hpp"

namespace io_qx_device {

using shared::LightMode;
using shared::VendorCommand;

// The text that addresses a device on VENDOR_DATA_CHANNEL: "(VVVV|PPPP)", each
// id in upper-case hexadecimal of at least four digits.
std::string device_key(std::uint32_t vendor_id, std::uint32_t product_id);

// The command carried by the three bytes after the lead byte `report[0]`;
// Other for anything shorter or unknown.
VendorCommand decode_vendor_command(std::span<const std::uint8_t> report);

// The mode in byte 1 of the answer to the light-mode query (0x15 Screen, 0x16
// Music); Other for no answer, a short one or any other code.
LightMode light_mode_from_reply(const std::optional<std::vector<std::uint8_t>>& answer);

}  // namespace io_qx_device
