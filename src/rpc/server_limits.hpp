#pragma once

#include <chrono>
#include <cstddef>

#include "runtime/time.hpp"

namespace rpc {

// The connections served at once: far more than a user interface opens, and
// room for crowds of idle ones beside it. The server raises its descriptor
// limit to hold them, and serves fewer where the system grants too few
// descriptors for them and the rest of the process.
inline constexpr std::size_t kMaxConnections = 4096;

// A local client writes its preface and settings, or its first request head,
// in one go as soon as it has connected: ten seconds leave room for a machine
// under heavy load, and free the place of a client that sends nothing well
// before a user gives up on a window that does not answer.
inline constexpr runtime::Duration kHandshakeDeadline = std::chrono::seconds(10);

// The rest of an HTTP/1.1 request head once its first byte has come. Clients
// send a head in one write, so this is as generous as the handshake.
inline constexpr runtime::Duration kHeadDeadline = std::chrono::seconds(10);

// An HTTP/1.1 connection between requests: longer than a page's usual pause
// between calls, so a user interface that calls every few seconds keeps its
// connection, and short enough that spent connections are gone within half a
// minute. Browsers and HTTP clients open a new connection when an idle one
// has closed.
inline constexpr runtime::Duration kIdleDeadline = std::chrono::seconds(30);

// What the server allows each connection. HTTP/2 connections have no timer
// once their handshake is done: they are closed only to make room at the
// bound while they serve nothing.
struct ServerLimits {
  std::size_t max_connections = kMaxConnections;
  // From accept until the HTTP/2 preface and settings, or the first HTTP/1.1
  // request head, have arrived.
  runtime::Duration handshake = kHandshakeDeadline;
  runtime::Duration http1_head = kHeadDeadline;
  runtime::Duration http1_idle = kIdleDeadline;
};

}  // namespace rpc
