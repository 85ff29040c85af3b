/*
 * Finds and sets header fields by linear, case-sensitive search, and trims targets and media types
 * for comparison.
 */
#include "rpc/request_head.hpp"

#include <cctype>

namespace rpc {

// The view points into `headers` and dangles once that field changes or the vector reallocates.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view RequestHead::path() const {
  std::string_view p = target;
  // Without a '?' the whole target is kept; "/a?x=1" gives "/a" and "?x=1" gives "/".
  p = p.substr(0, p.find('?'));
  return p.empty() ? std::string_view("/") : p;
}

std::string media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string type(value);
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

// Later duplicates of `name` keep their old values.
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
