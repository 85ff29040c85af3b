#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rpc {

// Where a channel connects: a host name or address and a TCP port.
struct Endpoint {
  std::string host;
  std::uint16_t port = 80;

  // The :authority of requests: "host:port", with an IPv6 address in brackets.
  std::string authority() const;
};

// Reads "http://host:port" ("http://host" means port 80; an IPv6 address goes
// in brackets; one trailing "/" is allowed). Fails with the reason for any
// other form, https included.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

}  // namespace rpc
