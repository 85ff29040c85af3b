#pragma once

#include <string>

#include "rpc/status.hpp"

namespace io_hid {

// A status for diagnosis: `Status { code: Unknown, message: "...", metadata: [] }`,
// the code by its name.
std::string status_debug(const rpc::Status& status);

}  // namespace io_hid
