#include "rpc/client/response_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "runtime/quote.hpp"

namespace rpc::client_detail {

namespace {

const std::string* find(const HeaderBlock& block, std::string_view name) {
  auto it = std::find_if(block.begin(), block.end(),
                         [name](const auto& entry) { return entry.first == name; });
  return it == block.end() ? nullptr : &it->second;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr unsigned kHighestCode = static_cast<unsigned>(StatusCode::Unauthenticated);

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

StatusCode code_from_http_status(int http_status) {
  switch (http_status) {
    case 400:
      return StatusCode::Internal;
    case 401:
      return StatusCode::Unauthenticated;
    case 403:
      return StatusCode::PermissionDenied;
    case 404:
      return StatusCode::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return StatusCode::Unavailable;
    default:
      return StatusCode::Unknown;
  }
}

std::vector<std::pair<std::string, std::string>> custom_metadata(const HeaderBlock& block) {
  std::vector<std::pair<std::string, std::string>> metadata;
  for (const auto& entry : block) {
    const auto& name = entry.first;
    if (name.starts_with(':') || name.starts_with("grpc-") || name == "content-type" ||
        name == "te")
      continue;
    metadata.push_back(entry);
  }
  return metadata;
}

Status status_from_block(const HeaderBlock& block, int http_status) {
  Status status;
  const std::string* code_text = find(block, "grpc-status");
  if (code_text == nullptr) {
    if (http_status != 200) {
      status = Status(
          code_from_http_status(http_status),
          fmt::format("The service answered with HTTP status {} and no gRPC status.", http_status));
    } else {
      status = Status(StatusCode::Unknown, "The reply ended without a gRPC status.");
    }
  } else {
    const std::string* message = find(block, "grpc-message");
    std::string decoded = message ? percent_decode(*message) : std::string();
    unsigned code = 0;
    auto [end, ec] =
        std::from_chars(code_text->data(), code_text->data() + code_text->size(), code);
    bool numeric =
        !code_text->empty() && ec == std::errc() && end == code_text->data() + code_text->size();
    if (numeric && code <= kHighestCode) {
      status = Status(static_cast<StatusCode>(code), std::move(decoded));
    } else if (numeric && !decoded.empty()) {
      status = Status(StatusCode::Unknown, std::move(decoded));
    } else {
      status = Status(
          StatusCode::Unknown,
          fmt::format("The reply carried the invalid gRPC status {}.", runtime::quote(*code_text)));
    }
  }
  status.metadata = custom_metadata(block);
  return status;
}

}  // namespace rpc::client_detail
