#pragma once

#include <cstdint>

#include "gen_proto/ondara_manager/ondara_manager_service.hpp"
#include "server/manager_context.hpp"

namespace server {

// Opens a session: its one item waits in the returned stream, the loop-check
// flag is set and every registered device has been stopped. The session is
// removed once the stream is dropped, also when the caller is cancelled
// before it gets the stream.
runtime::Task<gen_proto::ondara_manager::ClientMonitoringStream> open_client_session(
    ManagerContext context);

}  // namespace server
