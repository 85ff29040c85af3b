#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>

#include "rpc/router.hpp"
#include "rpc/server.hpp"
#include "server/manager_context.hpp"

namespace server {

// The routing table of one start attempt: a new MyOndaraManager over
// `context`, served under "/ondara_manager.OndaraManager/".
std::shared_ptr<rpc::Router> make_router(ManagerContext context);

// Serves the management service on `endpoint` (once on the next port when it
// is in use) until the process ends, with the handlers working on `context`;
// console lines go to standard output. Ends only with the transport's error.
runtime::Task<std::expected<void, rpc::ServerError>> serve(boost::asio::ip::tcp::endpoint endpoint,
                                                           ManagerContext context);

// The same over the process-wide instances.
runtime::Task<std::expected<void, rpc::ServerError>> serve(boost::asio::ip::tcp::endpoint endpoint);

}  // namespace server
