/*
 * Walks the text once, line by line, and copies the values of three keys into a DesktopEntry. The
 * only state carried between lines is whether the current group is the main one, so a key counts
 * by the last header above it. A repeated key overwrites the earlier value.
 */
#include "platform/linux/desktop_entry.hpp"

namespace platform {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

DesktopEntry parse_desktop_entry(std::string_view text) {
  DesktopEntry entry;
  bool in_main_group = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // Without a newline this was the last line, and the emptied view ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    auto equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    std::string_view value = trim(line.substr(equals + 1));
    if (key == "Exec") {
      // "Exec=" stores an empty string, which stays distinct from a missing key (nullopt).
      entry.exec = std::string(value);
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    } else if (key == "X-GNOME-Autostart-enabled") {
      entry.autostart_disabled = value == "false";
    }
  }
  return entry;
}

}  // namespace platform
