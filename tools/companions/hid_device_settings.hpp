#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "hid_devices.hpp"

namespace companions {

// A device line's value: "<name> <keyboard|mouse|vendor|dongle> [name=value ...]".
// The kind's defaults fill what the settings leave out; without a path
// setting the path follows from the name, the ids and the interface. Fails
// with a message that names the bad word.
std::expected<SimDevice, std::string> parse_device(std::string_view text);

// A mode byte answered to 0x87: screen, music, other (0) or a byte.
std::expected<std::uint8_t, std::string> light_mode_byte(std::string_view word);

}  // namespace companions
