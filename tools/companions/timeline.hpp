#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "stopping.hpp"

namespace companions {

// How a scripted stream ends once its items are out: after a count of items,
// at a time after it opened, or (neither set) when the client or the companion
// goes. It then ends with `status`.
struct StreamEnd {
  std::optional<std::uint64_t> after_items;
  std::optional<std::chrono::milliseconds> after_time;
  grpc::Status status;
};

// "<count> [CODE [message]]" or "<milliseconds>ms [CODE [message]]"; without a
// code the stream ends with OK. Fails with a message that names the bad word.
std::expected<StreamEnd, std::string> parse_stream_end(std::string_view text);

// Sends the initial metadata at once, so that the client sees the stream open
// before the first item, then writes make_item(i) for i below `count` at
// time_of(i) after the start (at once when that time has passed), until `end`.
// Returns the status to end the call with.
template <class Item, class TimeOf, class MakeItem>
grpc::Status play_timeline(grpc::ServerContext& context, grpc::ServerWriter<Item>& writer,
                           std::size_t count, TimeOf time_of, MakeItem make_item,
                           const StreamEnd& end) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> end_time;
  if (end.after_time) end_time = start + *end.after_time;
  writer.SendInitialMetadata();
  for (std::size_t index = 0; index < count; ++index) {
    if (end.after_items && index == *end.after_items) return end.status;
    auto due = start + time_of(index);
    if (end_time && *end_time <= due) break;
    if (auto paused = pause_until(context, due); !paused.ok()) return paused;
    if (!writer.Write(make_item(index))) return grpc::Status::CANCELLED;
  }
  if (end_time) {
    auto paused = pause_until(context, *end_time);
    return paused.ok() ? end.status : paused;
  }
  if (end.after_items) return end.status;
  while (true) {
    if (auto paused = pause_for(context, std::chrono::hours(1)); !paused.ok()) return paused;
  }
}

}  // namespace companions
