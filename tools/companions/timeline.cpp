/*
 * Turns the text for a scripted stream's end into a StreamEnd, filling in either the time or the
 * item count, and hands the first parse error back to the caller.
 */
#include "timeline.hpp"

#include "script_values.hpp"

namespace companions {
namespace {

constexpr std::uint64_t kMaxEndMs = 3'600'000;
constexpr std::uint64_t kMaxItems = UINT64_MAX;

}  // namespace

std::expected<StreamEnd, std::string> parse_stream_end(std::string_view text) {
  auto words = split_words(text, 2);
  if (words.empty())
    return std::unexpected(std::string("expected: <count>|<ms>ms [CODE [message]]"));
  StreamEnd end;
  // The suffix picks the kind of end: "1500ms" sets after_time to 1500 ms, while "3" sets
  // after_items to 3.
  if (words[0].ends_with("ms")) {
    auto ms = parse_uint(words[0].substr(0, words[0].size() - 2), kMaxEndMs);
    if (!ms) return std::unexpected(ms.error());
    end.after_time = std::chrono::milliseconds(*ms);
  } else {
    auto count = parse_uint(words[0], kMaxItems);
    if (!count) return std::unexpected(count.error());
    end.after_items = *count;
  }
  if (words.size() > 1) {
    auto status = parse_failure(words[1]);
    if (!status) return std::unexpected(status.error());
    end.status = *status;
  }
  return end;
}

}  // namespace companions
