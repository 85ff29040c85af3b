#pragma once

#include <string>
#include <string_view>

#include "rpc/status.hpp"

namespace rpc {

// The sentence that describes a status code, e.g. "Internal error" for 13.
std::string_view code_description(StatusCode code);

// A status as console lines show it: "status: '<description>'", then
// ", self: " and the quoted message when there is one, then ", metadata: "
// and the metadata as a map of quoted names and values when there is any.
std::string status_text(const Status& status);

}  // namespace rpc
