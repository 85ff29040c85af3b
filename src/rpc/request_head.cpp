/*
 * Finds and sets header fields by a linear scan with exact, case-sensitive name comparison, and
 * cuts the path out of a request target.
 */
#include "rpc/request_head.hpp"

namespace rpc {

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view RequestHead::path() const {
  std::string_view p = target;
  // Without a '?', find returns npos and the whole target is kept.
  p = p.substr(0, p.find('?'));
  return p.empty() ? std::string_view("/") : p;
}

void set_header(Headers& headers, std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace rpc
