/*
 * Puts a translating call between a gRPC-Web client and a service that speaks plain gRPC. The
 * layer classifies the request by content type; serve_web refuses what it cannot translate and
 * otherwise runs the service on a GrpcWebCall. That wrapper shows the service a gRPC head, decodes
 * the body as it is read, and rewrites the response on its way out. Request and reply encodings
 * are chosen separately, so a binary request can get a text reply.
 */
#include "rpc/grpc_web.hpp"

#include <optional>

#include "rpc/base64.hpp"

namespace rpc {

namespace {

enum class Encoding { Binary, Text };

// Type and subtype compare without regard to case, and parameters such as
// a charset are allowed, as media types are.
std::optional<Encoding> grpc_web_encoding(std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  const std::string type = media_type(*content_type);
  if (type == "application/grpc-web" || type == "application/grpc-web+proto") {
    return Encoding::Binary;
  }
  if (type == "application/grpc-web-text" || type == "application/grpc-web-text+proto") {
    return Encoding::Text;
  }
  return std::nullopt;
}

Status invalid_text() {
  return Status::internal("invalid base64 in the gRPC-Web text body");
}

class GrpcWebCall : public ForwardingCall {
 public:
  // `head_` is a copy, so the new content type is seen by the service while the inner call's head
  // stays as it came.
  GrpcWebCall(ServerCall& inner, Encoding request, Encoding reply)
      : ForwardingCall(inner), head_(inner.head()), request_(request), reply_(reply) {
    set_header(head_.headers, "content-type", "application/grpc");
  }

  const RequestHead& head() const override { return head_; }

  runtime::Task<std::expected<std::optional<std::string>, Status>> read_body() override {
    // Set once a text body has ended: later reads report the end again without finishing the
    // decoder a second time.
    if (ended_) co_return std::optional<std::string>();
    for (;;) {
      auto chunk = co_await inner_.read_body();
      if (!chunk || request_ == Encoding::Binary) co_return chunk;
      std::string decoded;
      if (!*chunk) {
        ended_ = true;
        // The end of the body can still release decoded bytes; they are returned first, and the
        // next read reports the end.
        if (!decoder_.finish(decoded)) co_return std::unexpected(invalid_text());
        if (decoded.empty()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(std::move(decoded));
      }
      if (!decoder_.feed(**chunk, decoded)) co_return std::unexpected(invalid_text());
      // A chunk may be too short to give a byte, such as a single base64 character; the loop then
      // reads on instead of returning an empty string.
      if (!decoded.empty()) co_return std::optional<std::string>(std::move(decoded));
    }
  }

  // A response that ends with its head keeps its status fields there; no trailer frame is made for
  // it.
  runtime::Task<void> send_headers(unsigned status, Headers headers, bool end) override {
    for (auto& [name, value] : headers) {
      if (name == "content-type") {
        value = reply_ == Encoding::Text ? "application/grpc-web-text+proto"
                                         : "application/grpc-web+proto";
      }
    }
    co_await inner_.send_headers(status, std::move(headers), end);
  }

  // Each piece is encoded on its own, so a text body is a series of base64 strings, not one long
  // one.
  runtime::Task<void> send_data(std::string bytes) override {
    // Kept out of the co_await expression: g++ 12 destroys a conditional's
    // temporaries there twice.
    if (reply_ == Encoding::Text) bytes = base64_encode(bytes);
    co_await inner_.send_data(std::move(bytes));
  }

  runtime::Task<void> send_trailers(Headers trailers) override {
    // Goes through this class's send_data, so a text reply has its trailer frame encoded too. The
    // empty trailers below then end the inner response.
    co_await send_data(grpc_web_trailer_frame(trailers));
    co_await inner_.send_trailers({});
  }

 private:
  RequestHead head_;
  Encoding request_;
  Encoding reply_;
  Base64Decoder decoder_;
  bool ended_ = false;
};

}  // namespace

// A single grpc-status of 0 makes the 15-byte block "grpc-status:0\r\n", hence 80 00 00 00 0F and
// the block, 20 bytes in all. No trailers give the five-byte prefix alone.
std::string grpc_web_trailer_frame(const Headers& trailers) {
  std::string block;
  for (const auto& [name, value] : trailers) {
    block += name;
    block += ':';
    block += value;
    block += "\r\n";
  }
  std::string frame;
  auto n = static_cast<std::uint32_t>(block.size());
  frame.push_back(static_cast<char>(0x80));
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame += block;
  return frame;
}

namespace {

runtime::Task<void> serve_web(Service& next, ServerCall& call, std::optional<Encoding> request) {
  const RequestHead& head = call.head();
  // Tested before the method, so an HTTP/1 GET without a gRPC-Web type gets 400, not 405.
  if (!request) {
    co_await call.send_headers(400, {}, true);
    co_return;
  }
  if (head.method != "POST") {
    co_await call.send_headers(405, {}, true);
    co_return;
  }
  // A missing accept field, or one that names no text type, gives a binary reply.
  const bool text_reply = grpc_web_encoding(head.header("accept")) == Encoding::Text;
  GrpcWebCall web(call, *request, text_reply ? Encoding::Text : Encoding::Binary);
  co_await next.call(web);
}

}  // namespace

// Not a coroutine: a plain gRPC call keeps no frame of this layer alive.
runtime::Task<void> GrpcWebLayer::call(ServerCall& call) {
  const RequestHead& head = call.head();
  auto request = grpc_web_encoding(head.header("content-type"));
  if (!request && head.version == HttpVersion::Http2) return next_->call(call);
  return serve_web(*next_, call, request);
}

}  // namespace rpc
