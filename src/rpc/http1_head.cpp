/*
 * Works on HTTP/1 request heads as plain text, keeping no state but the offset that scan_head's
 * caller holds. One function finds the head's end, one judges the Transfer-Encoding values, and
 * one reduces a target to its path and query. None calls another.
 */
#include "rpc/http1_head.hpp"

#include <algorithm>
#include <cctype>

namespace rpc::detail {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_lower(std::string_view text, std::string_view lower) {
  // Ranges of different length compare unequal; `lower` must already be in lower case.
  return std::equal(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

HeadScan scan_head(std::string_view bytes, std::size_t& scanned) {
  for (; scanned < bytes.size(); ++scanned) {
    if (bytes[scanned] != '\n') continue;
    // Looks back before `scanned`, so `bytes` must still start at the head's first byte when a
    // scan resumes.
    if (scanned == 0 || bytes[scanned - 1] != '\r') return {HeadScan::State::BareLineFeed, 0};
    if (scanned >= 3 && bytes.substr(scanned - 3, 4) == "\r\n\r\n") {
      return {HeadScan::State::Complete, scanned + 1};
    }
  }
  return {};
}

bool transfer_coding_is_sound(const std::vector<std::string_view>& fields) {
  if (fields.empty()) return true;
  int codings = 0;
  bool chunked = false;
  for (std::string_view field : fields) {
    while (!field.empty()) {
      auto comma = field.find(',');
      auto element = trim(field.substr(0, comma));
      field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
      // Empty list elements are allowed and mean nothing.
      if (element.empty()) continue;
      ++codings;
      chunked = equals_lower(element, "chunked");
    }
  }
  // "gzip, chunked" counts two codings and fails; a field holding only commas counts none and
  // fails too.
  return codings == 1 && chunked;
}

std::string origin_form(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  auto scheme = target.substr(0, scheme_end);
  if (!equals_lower(scheme, "http") && !equals_lower(scheme, "https")) return std::string(target);
  auto rest = target.substr(scheme_end + 3);
  auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

}  // namespace rpc::detail
