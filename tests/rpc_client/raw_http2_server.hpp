#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rpc_client_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the hand-made server answers to every request.
struct RawReply {
  enum class Ending { Trailers, DataEndsStream, Reset, CloseConnection };

  Headers headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  bool trailers_only = false;  // the headers end the stream; nothing else is sent
  std::string body;            // DATA bytes, as they go on the wire
  Ending ending = Ending::Trailers;
  Headers trailers = {{"grpc-status", "0"}};
  std::uint32_t reset_code = NGHTTP2_INTERNAL_ERROR;
};

// A small HTTP/2 server (nghttp2 over a blocking socket on its own thread)
// that answers each request with one scripted reply, for the reply shapes a
// grpc++ server never sends.
class RawHttp2Server {
 public:
  explicit RawHttp2Server(RawReply reply);
  ~RawHttp2Server();

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  void serve_connection(int fd);

  RawReply reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// One gRPC message frame around `message`; `flags` 1 marks it compressed.
std::string grpc_frame(const std::string& message, std::uint8_t flags = 0);

}  // namespace rpc_client_test
