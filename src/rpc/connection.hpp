#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "rpc/server_call.hpp"
#include "runtime/task.hpp"

namespace rpc {

// Serves one accepted connection until the client goes: HTTP/2 when it opens
// with the HTTP/2 connection preface, else HTTP/1.1. Every request goes to
// `service` in a task of its own.
runtime::Task<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                     std::shared_ptr<Service> service);

namespace detail {

// The protocols once chosen; `received` holds what was read while choosing.
runtime::Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                std::shared_ptr<Service> service);
runtime::Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string received,
                                std::shared_ptr<Service> service);

}  // namespace detail

}  // namespace rpc
