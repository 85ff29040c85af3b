/*
 * Turns the text of a service address into a host and a port, and back into the authority string
 * that requests carry. Parsing narrows one view step by step: scheme, trailing slash, host, then
 * port, with each failure returned as text that quotes the whole input. Brackets around an IPv6
 * address are dropped when parsing and put back by authority, so the stored host is bare.
 */
#include "rpc/client/endpoint.hpp"

#include <fmt/format.h>

#include <charconv>

#include "runtime/quote.hpp"

namespace rpc {

std::string Endpoint::authority() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  auto bad = [text](std::string_view why) {
    return std::unexpected(fmt::format("{} {}", runtime::quote(text), why));
  };
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return bad("does not start with \"http://\"");
  std::string_view rest = text.substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);

  Endpoint endpoint;
  std::string_view host = rest;
  std::string_view after_host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("has an unclosed \"[\"");
    host = rest.substr(1, close - 1);
    after_host = rest.substr(close + 1);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    after_host = rest.substr(colon);
  }
  if (host.empty()) return bad("names no host");
  if (host.find_first_of("/?#@[] ") != std::string_view::npos)
    return bad("is not a plain host and port");
  endpoint.host = std::string(host);

  if (!after_host.empty()) {
    if (after_host.front() != ':') return bad("has text after the host");
    std::string_view port = after_host.substr(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text, so "80x" fails. Parsing into a wider type lets 65536
    // be refused here instead of wrapping to 0 in the cast.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535)
      return bad("has an invalid port");
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  return endpoint;
}

}  // namespace rpc
