/*
 * Turns a script file into settings and feeds them to their handlers. read_script() loads the
 * text, parse_script() cuts it into entries without judging the keys, and apply_script() then
 * looks each key up. Errors gain context on the way out, first the line and then the file.
 */
#include "script.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace companions {
namespace {

constexpr std::string_view kBlank = " \t\r";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// A newline at the very end adds no empty line, while empty lines in between are kept so that line
// numbers stay right: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::expected<Script, std::string> parse_script(std::string_view text) {
  Script script;
  auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = trim(lines[i]);
    if (line.empty() || line.front() == '#') continue;
    auto key_end = line.find_first_of(kBlank);
    ScriptEntry entry{std::string(line.substr(0, key_end)), {}, static_cast<int>(i + 1)};
    auto value =
        key_end == std::string_view::npos ? std::string_view{} : trim(line.substr(key_end));
    // Only "<<" directly followed by a tag without blanks opens a block; "<<" alone or "<<A b" is
    // an ordinary value.
    if (value.starts_with("<<") && value.size() > 2 &&
        value.find_first_of(kBlank) == std::string_view::npos) {
      auto tag = value.substr(2);
      std::vector<std::string_view> block;
      std::size_t end = i + 1;
      // The closing line may be indented, as it is compared trimmed. Lines inside the block keep
      // their indentation, and blank lines or ones starting with '#' are content here.
      while (end < lines.size() && trim(lines[end]) != tag) {
        block.push_back(without_carriage_return(lines[end]));
        ++end;
      }
      if (end == lines.size()) {
        return std::unexpected(fmt::format("line {}: block '{}' is never closed", entry.line, tag));
      }
      entry.value = fmt::format("{}", fmt::join(block, "\n"));
      // Leaves `i` on the closing line, which the loop's increment then skips.
      i = end;
    } else {
      entry.value = std::string(value);
    }
    script.push_back(std::move(entry));
  }
  return script;
}

std::expected<Script, std::string> read_script(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected(
        fmt::format("cannot read script {}: {}", path.string(), std::strerror(errno)));
  }
  std::ostringstream text;
  text << file.rdbuf();
  auto script = parse_script(text.str());
  if (!script) return std::unexpected(fmt::format("{}: {}", path.string(), script.error()));
  return script;
}

std::expected<void, std::string> apply_script(const Script& script, const KeyHandlers& handlers) {
  for (const auto& entry : script) {
    auto handler = handlers.find(entry.key);
    if (handler == handlers.end()) {
      std::vector<std::string_view> known;
      for (const auto& [key, unused] : handlers) known.push_back(key);
      return std::unexpected(fmt::format("line {}: unknown key '{}' (known keys: {})", entry.line,
                                         entry.key, fmt::join(known, ", ")));
    }
    // Entries before a refused one have already been applied and stay so.
    if (auto applied = handler->second(entry.value); !applied) {
      return std::unexpected(
          fmt::format("line {}: {}: {}", entry.line, entry.key, applied.error()));
    }
  }
  return {};
}

}  // namespace companions
