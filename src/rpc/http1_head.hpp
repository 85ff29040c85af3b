#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rpc::detail {

// How far the start of `bytes` holds a request head.
struct HeadScan {
  enum class State { Incomplete, Complete, BareLineFeed } state = State::Incomplete;
  std::size_t length = 0;  // of the whole head, its blank line included, once Complete
};

// Looks for the blank line that ends a head, resuming at `scanned` (the bytes
// before it were looked at already; it is moved on). A line feed without a
// carriage return before it is refused: such a head would otherwise never
// end for a parser that waits for CRLF CRLF.
HeadScan scan_head(std::string_view bytes, std::size_t& scanned);

// Whether a request's Transfer-Encoding fields (all their values, in order)
// leave its body length certain: none, or chunked alone, once, without
// parameters. Anything else could make the body be read as a next request.
bool transfer_coding_is_sound(const std::vector<std::string_view>& fields);

// The origin form of a request target: an absolute-form target
// ("http://host:port/path?query") without its scheme and authority; any
// other target as it is.
std::string origin_form(std::string_view target);

}  // namespace rpc::detail
