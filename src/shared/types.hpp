#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/debug_form.hpp"

namespace shared {

// A device's light source; Other sends no lighting frames.
enum class LightMode : std::uint8_t {
  Screen = 0,
  Music = 1,
  Other = 2,
};

// A command that a device sends to the manager on its own.
enum class VendorCommand : std::uint8_t {
  Start = 0,
  Stop = 1,
  ChengeLight = 2,
  ChengeSideLight = 3,
  Reset = 4,
  Other = 5,
};

// The program's version; the full version is base_version-git_hash.
struct VersionInfo {
  std::string base_version;
  std::string git_hash;
};

// The variant name; a value outside the enum gives its bare number.
inline std::string debug(LightMode mode) {
  switch (mode) {
    case LightMode::Screen:
      return "Screen";
    case LightMode::Music:
      return "Music";
    case LightMode::Other:
      return "Other";
  }
  return debug(static_cast<unsigned>(mode));
}

// The variant name; a value outside the enum gives its bare number.
inline std::string debug(VendorCommand command) {
  switch (command) {
    case VendorCommand::Start:
      return "Start";
    case VendorCommand::Stop:
      return "Stop";
    case VendorCommand::ChengeLight:
      return "ChengeLight";
    case VendorCommand::ChengeSideLight:
      return "ChengeSideLight";
    case VendorCommand::Reset:
      return "Reset";
    case VendorCommand::Other:
      return "Other";
  }
  return debug(static_cast<unsigned>(command));
}

inline std::string debug(const VersionInfo& info) {
  return DebugStruct("VersionInfo")
      .field("base_version", info.base_version)
      .field("git_hash", info.git_hash)
      .finish();
}

}  // namespace shared
