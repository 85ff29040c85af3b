#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "rpc/server_call.hpp"
#include "runtime/task.hpp"

namespace rpc {

namespace detail {
class ConnectionSlot;
}

// Serves one accepted connection until the client goes: HTTP/2 when it opens
// with the HTTP/2 connection preface, else HTTP/1.1. Every request goes to
// `service` in a task of its own. The connection keeps `slot` told of its
// requests and phases, and closes when the slot asks it to; without a slot
// it has no deadline.
runtime::Task<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                     std::shared_ptr<Service> service,
                                     std::shared_ptr<detail::ConnectionSlot> slot = nullptr);

namespace detail {

// The protocols once chosen; `received` holds what was read while choosing.
runtime::Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                std::shared_ptr<Service> service,
                                std::shared_ptr<ConnectionSlot> slot);
runtime::Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string received,
                                std::shared_ptr<Service> service,
                                std::shared_ptr<ConnectionSlot> slot);

}  // namespace detail

}  // namespace rpc
