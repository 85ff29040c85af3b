/*
 * Works out how a call ended from a received header block. A gRPC status in the block decides the
 * outcome; without one, the HTTP status is mapped to a code. Entries that belong to the protocol
 * are filtered out, and the rest travel with the status as metadata, for errors as well as
 * success.
 */
#include "rpc/client/response_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "rpc/percent_encoding.hpp"
#include "runtime/quote.hpp"

namespace rpc::client_detail {

namespace {

// Returns the first match, or null. Names compare exactly, which suits HTTP/2 because its header
// names are lower case. The pointer is good only while the block is unchanged.
const std::string* find(const HeaderBlock& block, std::string_view name) {
  auto it = std::find_if(block.begin(), block.end(),
                         [name](const auto& entry) { return entry.first == name; });
  return it == block.end() ? nullptr : &it->second;
}

constexpr unsigned kHighestCode = static_cast<unsigned>(StatusCode::Unauthenticated);

}  // namespace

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
    // These suggest a passing condition, so they become Unavailable.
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
    std::string decoded = message ? percent_decode_grpc_message(*message) : std::string();
    unsigned code = 0;
    auto [end, ec] =
        std::from_chars(code_text->data(), code_text->data() + code_text->size(), code);
    // The whole text must be digits, so "5x" and an empty value are not numeric.
    bool numeric =
        !code_text->empty() && ec == std::errc() && end == code_text->data() + code_text->size();
    // The range is checked before the cast, so no value outside the enum is made. 16 is
    // Unauthenticated; 17 becomes Unknown, with the service's message if there is one and
    // otherwise with text quoting the value.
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
  // Set last because the branches above replace the whole status.
  status.metadata = custom_metadata(block);
  return status;
}

}  // namespace rpc::client_detail
