/*
 * Turns script keys into the StreamPlan that run_stream follows. The handlers hold the plan by
 * reference, so it must stay in place while they can be called.
 */
#include "stream_plan.hpp"

#include "script_values.hpp"

namespace companions {
namespace {

constexpr std::uint64_t kMaxIntervalMs = 60'000;
constexpr std::uint64_t kMaxItems = UINT64_MAX;

std::expected<void, std::string> set_stop(StreamPlan& plan, std::uint64_t after,
                                          grpc::Status status) {
  // end_after and fail_after share this check, so a second end is refused even if it repeats the
  // first. A repeated interval_ms simply replaces the earlier one.
  if (plan.stop_after) {
    return std::unexpected(std::string("the stream's end is already set by an earlier line"));
  }
  plan.stop_after = after;
  plan.final_status = std::move(status);
  return {};
}

}  // namespace

void add_stream_keys(KeyHandlers& keys, StreamPlan& plan) {
  keys["interval_ms"] = [&plan](const std::string& value) -> std::expected<void, std::string> {
    auto interval = parse_uint(value, kMaxIntervalMs);
    if (!interval) return std::unexpected(interval.error());
    plan.interval = std::chrono::milliseconds(*interval);
    return {};
  };
  keys["end_after"] = [&plan](const std::string& value) -> std::expected<void, std::string> {
    auto count = parse_uint(value, kMaxItems);
    if (!count) return std::unexpected(count.error());
    return set_stop(plan, *count, grpc::Status::OK);
  };
  keys["fail_after"] = [&plan](const std::string& value) -> std::expected<void, std::string> {
    // "3 UNAVAILABLE try later" splits into "3" and "UNAVAILABLE try later": three items, then
    // that failure.
    auto words = split_words(value, 2);
    auto count = parse_uint(words.empty() ? std::string_view{} : words[0], kMaxItems);
    if (!count) return std::unexpected(count.error());
    auto status = parse_failure(words.size() > 1 ? words[1] : std::string_view{});
    if (!status) return std::unexpected(status.error());
    return set_stop(plan, *count, *status);
  };
}

}  // namespace companions
