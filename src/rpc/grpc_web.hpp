#pragma once

#include <memory>
#include <string>

#include "rpc/request_head.hpp"
#include "rpc/server_call.hpp"

namespace rpc {

// Translates gRPC-Web calls into gRPC for `next` and their responses back:
// POST with one of the four gRPC-Web content types is translated (the text
// types base64 both ways, the trailers as the body's last frame); those
// content types with another method get 405; any other content type goes on
// unchanged over HTTP/2 and gets 400 over HTTP/1.
class GrpcWebLayer : public Service {
 public:
  explicit GrpcWebLayer(std::shared_ptr<Service> next) : next_(std::move(next)) {}
  runtime::Task<void> call(ServerCall& call) override;

 private:
  std::shared_ptr<Service> next_;
};

// The gRPC-Web trailer frame: flag 0x80, four-byte big-endian length, then
// each field as "name:value\r\n".
std::string grpc_web_trailer_frame(const Headers& trailers);

}  // namespace rpc
