#pragma once

#include <expected>

#include "platform/os_error.hpp"
#include "runtime/task.hpp"

namespace platform {

// Completes at the next Ctrl-C (SIGINT). The signal is taken only while
// this wait is in progress: before it starts and once it has ended, SIGINT
// keeps its default action and ends the process at once. Fails when the
// handler cannot be installed. Cancelling the wait releases the handler.
runtime::Task<std::expected<void, OsError>> wait_for_ctrl_c();

}  // namespace platform
