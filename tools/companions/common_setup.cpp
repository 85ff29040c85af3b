/*
 * Turns script keys into settings that the companions read later, and looks up the scripted
 * failure of a method. The handlers write through `this`, so the object must outlive the key
 * table, and a handler refuses a value by returning an error text.
 */
#include "common_setup.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "script_values.hpp"

namespace companions {
namespace {

// An hour: longer than any test waits, short enough to catch a typo'd unit.
constexpr std::uint64_t kMaxStartDelayMs = 3'600'000;

}  // namespace

// Only views of the names are kept, so their text must outlive this object, as string literals do.
CommonSetup::CommonSetup(std::vector<std::string_view> methods) : methods_(std::move(methods)) {}

void CommonSetup::add_keys(KeyHandlers& keys) {
  keys["start_delay_ms"] = [this](const std::string& value) -> std::expected<void, std::string> {
    auto delay = parse_uint(value, kMaxStartDelayMs);
    if (!delay) return std::unexpected(delay.error());
    start_delay_ = std::chrono::milliseconds(*delay);
    return {};
  };
  keys["record"] = [this](const std::string& value) -> std::expected<void, std::string> {
    if (value.empty()) return std::unexpected(std::string("a file name is missing"));
    return recorder_.open(value);
  };
  keys["fail"] = [this](const std::string& value) -> std::expected<void, std::string> {
    auto words = split_words(value, 2);
    // Checking the name here keeps a misspelt method from becoming a failure that no call ever
    // meets.
    if (words.empty() || std::ranges::find(methods_, words[0]) == methods_.end()) {
      return std::unexpected(
          fmt::format("the first word must be one of the methods {}", fmt::join(methods_, ", ")));
    }
    auto status = parse_failure(words.size() > 1 ? words[1] : std::string_view{});
    if (!status) return std::unexpected(status.error());
    // A later failure for the same method replaces the earlier one.
    failures_.insert_or_assign(std::string(words[0]), *status);
    return {};
  };
}

std::optional<grpc::Status> CommonSetup::failure(std::string_view method) const {
  // The map's std::less<> comparison allows this lookup by string_view without building a string.
  auto found = failures_.find(method);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

}  // namespace companions
