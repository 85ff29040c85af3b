#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/request_head.hpp"

namespace rpc_test {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                              kGoaway = 0x7, kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;

// One HTTP/2 frame as it goes on the wire.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload);

// Four bytes, big-endian.
std::string u32(std::uint32_t value);

// A header block of literal fields that neither use nor change the
// compression table, whatever state it is in.
std::string plain_block(const rpc::Headers& headers);

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

// A client that writes HTTP/2 frames as it likes, as an attacker would:
// nghttp2 only compresses its header blocks. It opens with the preface and
// its SETTINGS unless `preface` is false.
class RawHttp2Client {
 public:
  explicit RawHttp2Client(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt,
                          bool preface = true);
  ~RawHttp2Client();
  RawHttp2Client(const RawHttp2Client&) = delete;
  RawHttp2Client& operator=(const RawHttp2Client&) = delete;

  // False once the server has closed or reset the connection.
  bool send(std::string_view bytes);

  // The compressed header block of `headers`, in this connection's
  // compression context.
  std::string header_block(const rpc::Headers& headers);

  // Reads frames until `done` holds for one of them, the server closes, or
  // a generous time has passed. Gives the frame that was looked for.
  std::optional<Frame> read_until(const std::function<bool(const Frame&)>& done,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The GOAWAY the server sent, if it sent one before closing.
  std::optional<Frame> read_goaway() {
    return read_until([](const Frame& f) { return f.type == kGoaway; });
  }

  // The error code of that GOAWAY.
  std::optional<std::uint32_t> goaway_code();

  // The ":status" of the response HEADERS on `stream`.
  std::optional<std::string> read_status(std::uint32_t stream);

  // Reads until the server acknowledges this client's SETTINGS.
  bool wait_settings_ack() {
    return read_until([](const Frame& f) { return f.type == kSettings && (f.flags & kAck); })
        .has_value();
  }

  bool closed() const { return closed_; }
  int fd() const { return fd_; }

 private:
  rpc::Headers inflate(std::string_view block);

  int fd_ = -1;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string buffer_;
  bool closed_ = false;
};

// A plain TCP connection to the loopback port, or -1 (also when the server
// has not taken it within ten seconds).
int connect_to(std::uint16_t port);
void send_some(int fd, std::string_view bytes);

// Whether the server has closed `fd`: reads what is there without waiting
// and sees the end of the stream or a reset.
bool server_closed(int fd);

}  // namespace rpc_test
