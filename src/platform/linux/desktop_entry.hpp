#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// What an XDG desktop entry file says about starting at sign-in: the keys of
// its [Desktop Entry] group that the autostart keys stand for.
struct DesktopEntry {
  std::optional<std::string> exec;
  bool hidden = false;
  bool autostart_disabled = false;  // X-GNOME-Autostart-enabled=false
};

// Reads the keys from a desktop entry file's text. Lines that are not
// "Key=Value" pairs, keys of other groups and localised keys are passed over.
DesktopEntry parse_desktop_entry(std::string_view text);

}  // namespace platform
