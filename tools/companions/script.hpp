#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace companions {

// One setting of a script: its key, the text after the key (a block's lines
// joined by "\n") and the line it starts on.
struct ScriptEntry {
  std::string key;
  std::string value;
  int line = 0;
};

using Script = std::vector<ScriptEntry>;

// Splits script text into its entries, in order. Fails with "line N: ..."
// when a block is never closed.
std::expected<Script, std::string> parse_script(std::string_view text);

// Reads and parses the script file at `path`. Fails when the file cannot be
// read or parsed.
std::expected<Script, std::string> read_script(const std::filesystem::path& path);

// Takes one entry's value; fails with a message that names what is wrong.
using KeyHandler = std::function<std::expected<void, std::string>(const std::string& value)>;
using KeyHandlers = std::map<std::string, KeyHandler, std::less<>>;

// Hands each entry to the handler of its key, in order. Fails at the first
// unknown key or refused value, with "line N: key: ...".
std::expected<void, std::string> apply_script(const Script& script, const KeyHandlers& handlers);

}  // namespace companions
