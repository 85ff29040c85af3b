#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/status.hpp"

namespace rpc::client_detail {

// The name and value pairs of one received header block, in wire order.
using HeaderBlock = std::vector<std::pair<std::string, std::string>>;

// The status code that stands for an HTTP status of a reply that carries no
// gRPC status (404 is Unimplemented, 503 Unavailable, ...).
StatusCode code_from_http_status(int http_status);

// The custom metadata of a block: every entry but pseudo-headers, grpc-*,
// content-type and te.
std::vector<std::pair<std::string, std::string>> custom_metadata(const HeaderBlock& block);

// The outcome that the final header block of a reply gives: grpc-status and
// the decoded grpc-message with the block's custom metadata. A missing
// grpc-status gives Unknown, or the code for `http_status` when it is not
// 200; a grpc-status that is not a known code gives Unknown.
Status status_from_block(const HeaderBlock& block, int http_status);

}  // namespace rpc::client_detail
