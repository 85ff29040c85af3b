#pragma once

#include <string_view>

#include "rpc/status.hpp"
#include "runtime/task.hpp"

namespace db {

// Internal (13), "Database error: " and the store's error text.
rpc::Status database_error_status(std::string_view store_error);

// Internal (13), "Task join error: " and the runtime's text for the failure of
// a blocking-pool task.
rpc::Status join_error_status(const runtime::JoinError& error);

}  // namespace db
