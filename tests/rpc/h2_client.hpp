#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "rpc/request_head.hpp"

namespace rpc_test {

// One stream as the client saw it.
struct H2Exchange {
  rpc::Headers headers;  // the response head, ":status" included
  std::string body;
  rpc::Headers trailers;
  bool closed = false;
  std::uint32_t error_code = 0;  // of RST_STREAM, when the stream was reset

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> trailer(std::string_view name) const;
};

// A small blocking HTTP/2 client (prior knowledge) over nghttp2, driven from
// the test thread.
class H2Client {
 public:
  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Opens a stream; `end` ends the request after `body`, else the request
  // stays open.
  std::int32_t request(const rpc::Headers& headers, std::string body, bool end = true);
  void reset(std::int32_t stream_id);
  // Writes bytes as they are, past the HTTP/2 session.
  void send_raw(std::string_view bytes);

  // Drives the connection until `done` holds, the server closes it or a
  // generous time has passed; gives `done()`.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_closed(std::int32_t stream_id) {
    return pump_until([&] { return streams_[stream_id].closed; });
  }

  H2Exchange& exchange(std::int32_t stream_id) { return streams_[stream_id]; }
  bool connection_closed() const { return eof_; }

 private:
  struct Body {
    std::string bytes;
    std::size_t offset = 0;
    bool end = true;
  };

  void send_pending();
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                           std::uint32_t*, nghttp2_data_source*, void*);

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  bool eof_ = false;
  std::map<std::int32_t, H2Exchange> streams_;
  std::map<std::int32_t, Body> bodies_;
};

// The request head of a gRPC call to `path`, then `extra` fields.
rpc::Headers grpc_headers(std::string_view path, const rpc::Headers& extra = {},
                          std::string_view content_type = "application/grpc");

}  // namespace rpc_test
