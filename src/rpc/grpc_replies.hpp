#pragma once

#include <string>
#include <string_view>

#include "rpc/message_reader.hpp"
#include "rpc/server_call.hpp"
#include "rpc/status.hpp"
#include "runtime/task.hpp"

namespace rpc {

// The headers (or trailers) that carry `status`: "grpc-status", then
// "grpc-message" percent-encoded when the message is not empty, then the
// status's metadata.
Headers status_fields(const Status& status);

// Answers with one reply message: status 200, "content-type:
// application/grpc", the message, then the trailer "grpc-status: 0".
runtime::Task<void> send_reply(ServerCall& call, std::string_view message);

// Answers with `status` alone (trailers-only): status 200, an empty body and
// "content-type: application/grpc" followed by the status's fields.
runtime::Task<void> send_status(ServerCall& call, const Status& status);

// The answer to a path under a service that names none of its methods:
// status 200 with exactly "grpc-status: 12" then "content-type:
// application/grpc", and no body.
runtime::Task<void> send_unimplemented_method(ServerCall& call);

// Server streaming: start_stream sends the response head, send_stream_message
// one message as soon as it is given, finish_stream the trailers of `status`.
runtime::Task<void> start_stream(ServerCall& call);
runtime::Task<void> send_stream_message(ServerCall& call, std::string_view message);
runtime::Task<void> finish_stream(ServerCall& call, const Status& status);

}  // namespace rpc
