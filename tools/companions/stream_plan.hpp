#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "script.hpp"
#include "stopping.hpp"

namespace companions {

// The pace of a server stream and how it ends.
struct StreamPlan {
  std::chrono::milliseconds interval{30};
  // After this many items the stream ends with `final_status`; without it the
  // stream runs until the client or the companion goes.
  std::optional<std::uint64_t> stop_after;
  grpc::Status final_status;
};

// Adds the keys interval_ms, end_after and fail_after; they write into `plan`.
void add_stream_keys(KeyHandlers& keys, StreamPlan& plan);

// Writes make_item(0), make_item(1), ... one per interval, starting at once,
// until the plan's end, a failed write or the end of the call. Returns the
// status to end the call with.
template <class Item, class MakeItem>
grpc::Status run_stream(grpc::ServerContext& context, grpc::ServerWriter<Item>& writer,
                        const StreamPlan& plan, MakeItem make_item) {
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0;; ++sent) {
    if (plan.stop_after && sent == *plan.stop_after) return plan.final_status;
    if (!writer.Write(make_item(sent))) return grpc::Status::CANCELLED;
    // Keep a steady pace, but never burst to make up for a slow reader.
    next = std::max(next + plan.interval, std::chrono::steady_clock::now());
    if (auto paused = pause_until(context, next); !paused.ok()) return paused;
  }
}

}  // namespace companions
