#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "platform/os_error.hpp"

namespace platform {

enum class IpFamily { V4, V6 };

// Which endpoints a table lists: listening sockets only, or all states.
enum class TcpRows { Listeners, All };

struct TcpRow {
  std::uint16_t local_port = 0;
  // The process that holds the socket; 0 when none does (a connection in
  // TIME_WAIT) or its holder may not be inspected. A socket held by several
  // processes gives one row for each.
  std::uint32_t pid = 0;
  bool listening = false;

  friend bool operator==(const TcpRow&, const TcpRow&) = default;
};

// The TCP endpoints of `family` in this network namespace, in table order,
// only those on `local_port` when one is given (their holders are then the
// only ones looked for, which is far cheaper than finding every socket's).
// Fails when the table cannot be read; a system without IPv6 has an empty
// IPv6 table.
std::expected<std::vector<TcpRow>, OsError> tcp_table(
    IpFamily family, TcpRows rows, std::optional<std::uint16_t> local_port = std::nullopt);

}  // namespace platform
