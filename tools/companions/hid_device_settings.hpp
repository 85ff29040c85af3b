#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "hid_devices.hpp"

namespace companions {

// A device line's value: "<name> <keyboard|mouse|vendor> [name=value ...]".
// The kind's defaults fill what the settings leave out; without a path
// setting the path follows from the name, the ids and the interface. Fails
// with a message that names the bad word.
std::expected<SimDevice, std::string> parse_device(std::string_view text);

}  // namespace companions
