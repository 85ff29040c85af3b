#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "gen_proto/decode.hpp"
#include "gen_proto/ondara_manager/ondara_manager_service.hpp"
#include "rpc/grpc_messages.hpp"
#include "rpc/grpc_replies.hpp"
#include "rpc/server_call.hpp"

namespace gen_proto::ondara_manager {

// Runs one method for one call.
using MethodAdapter = runtime::Task<void> (*)(std::shared_ptr<const OndaraManager>,
                                              rpc::ServerCall&);

template <class Handler>
struct HandlerTraits;

template <class Request, class Reply>
struct HandlerTraits<runtime::Task<std::expected<Reply, rpc::Status>> (OndaraManager::*)(Request)
                         const> {
  using RequestType = Request;
  using ReplyType = Reply;
};

// A request that does not decode ends the call with Internal and the
// decoder's text.
template <class Request>
std::expected<Request, rpc::Status> decode_request(std::string_view bytes) {
  auto decoded = gen_proto::decode<Request>(bytes);
  if (!decoded) return std::unexpected(rpc::Status::internal(decoded.error().text()));
  return std::move(*decoded);
}

template <class Message>
std::string encode(const Message& message) {
  std::string bytes;
  message.SerializeToString(&bytes);
  return bytes;
}

// The request, or the status that ended the call already.
template <class Request>
runtime::Task<std::expected<Request, rpc::Status>> read_method_request(rpc::ServerCall& call) {
  co_return co_await rpc::read_request<Request>(call, &decode_request<Request>);
}

// A unary method: one request in, one reply or a status out.
template <auto Handler>
runtime::Task<void> serve_unary(std::shared_ptr<const OndaraManager> handlers,
                                rpc::ServerCall& call) {
  using Traits = HandlerTraits<decltype(Handler)>;
  auto request = co_await read_method_request<typename Traits::RequestType>(call);
  if (!request) {
    co_await rpc::send_status(call, request.error());
    co_return;
  }
  auto outcome = co_await ((*handlers).*Handler)(std::move(*request));
  // The handler is done with its receiver before the reply goes out.
  handlers.reset();
  if (!outcome) {
    co_await rpc::send_status(call, outcome.error());
    co_return;
  }
  co_await rpc::send_reply(call, encode(*outcome));
}

// StartClientMonitoring: after the request, the handler's stream is sent item
// by item until it ends or the client goes away; then the stream is dropped.
runtime::Task<void> serve_client_monitoring(std::shared_ptr<const OndaraManager> handlers,
                                            rpc::ServerCall& call);

}  // namespace gen_proto::ondara_manager
