/*
 * Holds the helpers that client tests share: method paths, conversion between protobuf messages
 * and the byte strings a channel carries, a polling wait, and an assertion for coroutines.
 * CO_ASSERT uses a plain co_return, so it fits only coroutines that return no value.
 */
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "peer.pb.h"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace rpc_client_test {

inline constexpr const char* kEcho = "/rpc_client_test.Peer/Echo";
inline constexpr const char* kCount = "/rpc_client_test.Peer/Count";
inline constexpr const char* kEndless = "/rpc_client_test.Peer/Endless";

inline std::string encode(const PeerRequest& request) {
  std::string bytes;
  request.SerializeToString(&bytes);
  return bytes;
}

inline PeerRequest echo_request(std::string text, std::uint32_t payload_size = 0) {
  PeerRequest request;
  request.set_text(std::move(text));
  request.set_payload_size(payload_size);
  return request;
}

inline PeerReply decode(const std::string& bytes) {
  PeerReply reply;
  // Bytes that do not parse give a marker text, so a test that compares the text sees a mismatch
  // and not an empty reply.
  if (!reply.ParseFromString(bytes)) reply.set_text("<undecodable>");
  return reply;
}

// Polls `condition` until it holds or a generous time has passed.
inline runtime::Task<bool> eventually(std::function<bool()> condition,
                                      std::chrono::seconds timeout = std::chrono::seconds(30)) {
  // The steady clock keeps the timeout right when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The condition is tested before the deadline, so it gets at least one try even with a zero
    // timeout, and one more after the last sleep.
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await runtime::sleep(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace rpc_client_test

// ASSERT_* for coroutine bodies, which must leave with co_return.
#define CO_ASSERT(condition, ...)                                            \
  do {                                                                       \
    if (!(condition)) {                                                      \
      ADD_FAILURE() << "Failed: " #condition " " __VA_OPT__(<< __VA_ARGS__); \
      co_return;                                                             \
    }                                                                        \
  } while (0)
