#pragma once

#include "autostart/autostart.hpp"
#include "db/store_error.hpp"
#include "rpc/status.hpp"
#include "runtime/join_error.hpp"

namespace server {

// The statuses the handlers answer for the lower layers' own errors. Their
// messages are the errors' texts.

// InvalidArgument (3) for a refused db_path, Internal (13) for a store that
// failed ("Database error: ...") or blocking work that did not complete
// ("Task join error: ...").
rpc::Status store_error_status(const db::StoreError& error);

// Internal (13), the autostart check's text.
rpc::Status autostart_error_status(const autostart::AutostartError& error);

// Internal (13), "Task join error: " and the runtime's text.
rpc::Status join_error_status(const runtime::JoinError& error);

// InvalidArgument (3), "The provided client session ID is invalid or has
// expired.".
rpc::Status invalid_session_status();

}  // namespace server
