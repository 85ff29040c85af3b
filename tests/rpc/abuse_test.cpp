// Clients that try to wear the server down: floods of HTTP/2 frames, header
// lists that decompress to far more than was sent, and crowds of connections
// that send nothing or dribble a request. The server must cut the floods off,
// keep serving others, and give back what the crowd took once it is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "echo.pb.h"
#include "h2_client.hpp"
#include "rpc/grpc_replies.hpp"
#include "server_fixture.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; gcc ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace rpc_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                       kGoaway = 0x7, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string out;
  auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xFF);
  out += payload;
  return out;
}

std::string u32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

// A client that writes HTTP/2 frames as it likes, as an attacker would:
// nghttp2 only compresses its header blocks.
class RawHttp2Client {
 public:
  explicit RawHttp2Client(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
    send(std::string(kPreface) + frame(kSettings, 0, 0, ""));
  }
  ~RawHttp2Client() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
    ::close(fd_);
  }
  RawHttp2Client(const RawHttp2Client&) = delete;
  RawHttp2Client& operator=(const RawHttp2Client&) = delete;

  // False once the server has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The compressed header block of `headers`, in this connection's
  // compression context.
  std::string header_block(const rpc::Headers& headers) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : headers) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()),
                                   block.size(), nva.data(), nva.size());
    block.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return block;
  }

  // Reads frames until `done` holds for one of them, the server closes, or
  // a generous time has passed. Gives the frame that was looked for.
  std::optional<Frame> read_until(const std::function<bool(const Frame&)>& done,
                                  std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      while (buffer_.size() >= 9) {
        std::size_t length = (std::size_t{static_cast<unsigned char>(buffer_[0])} << 16) |
                             (std::size_t{static_cast<unsigned char>(buffer_[1])} << 8) |
                             static_cast<unsigned char>(buffer_[2]);
        if (buffer_.size() < 9 + length) break;
        Frame f{static_cast<std::uint8_t>(buffer_[3]), static_cast<std::uint8_t>(buffer_[4]),
                (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[5]) & 0x7F) << 24) |
                    (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[6])) << 16) |
                    (static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[7])) << 8) |
                    static_cast<unsigned char>(buffer_[8]),
                buffer_.substr(9, length)};
        buffer_.erase(0, 9 + length);
        if (done(f)) return f;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // The GOAWAY the server sent, if it sent one before closing.
  std::optional<Frame> read_goaway() {
    return read_until([](const Frame& f) { return f.type == kGoaway; });
  }

  // The ":status" of the response HEADERS on `stream`.
  std::optional<std::string> read_status(std::uint32_t stream) {
    std::optional<std::string> status;
    read_until([&](const Frame& f) {
      if (f.type != kHeaders) return false;
      auto fields = inflate(f.payload);
      if (f.stream != stream) return false;
      for (const auto& [name, value] : fields)
        if (name == ":status") status = value;
      return true;
    });
    return status;
  }

  bool closed() const { return closed_; }

 private:
  rpc::Headers inflate(std::string_view block) {
    rpc::Headers fields;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) break;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        fields.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                            std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
    return fields;
  }

  int fd_ = -1;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string buffer_;
  bool closed_ = false;
};

// A header block of literal fields that neither use nor change the
// compression table, whatever state it is in.
std::string plain_block(const rpc::Headers& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  return block;
}

std::string unary_body() {
  return rpc::frame_message(EchoRequest().SerializeAsString());
}

// The server answers a plain unary call on a connection of its own.
void expect_served(std::uint16_t port) {
  H2Client client(port);
  auto id = client.request(grpc_headers("/rpc_test.Echo/Unary"), unary_body());
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.exchange(id).trailer("grpc-status"), "0");
}

TEST(Http2Abuse, RapidResetIsCutOffWithGoaway) {
  TestServer server;
  RawHttp2Client attacker(server.port());
  // Streams opened and reset at once, as fast as the socket takes them.
  bool cut_off = false;
  for (std::uint32_t stream = 1; stream < 2 * 20000; stream += 2) {
    std::string burst = frame(kHeaders, kEndHeaders, stream,
                              attacker.header_block(grpc_headers("/rpc_test.Echo/Unary"))) +
                        frame(kRstStream, 0, stream, u32(NGHTTP2_CANCEL));
    if (!attacker.send(burst)) {
      cut_off = true;
      break;
    }
  }
  auto goaway = attacker.read_goaway();
  EXPECT_TRUE(cut_off || goaway.has_value());
  ASSERT_TRUE(goaway.has_value());
  EXPECT_NE(goaway->payload.substr(4), u32(NGHTTP2_NO_ERROR));
  expect_served(server.port());
}

TEST(Http2Abuse, ContinuationFloodIsCutOff) {
  TestServer server;
  RawHttp2Client attacker(server.port());
  bool sent_all = attacker.send(
      frame(kHeaders, 0, 1, attacker.header_block(grpc_headers("/rpc_test.Echo/Unary"))));
  // A header block that never ends, one small field per CONTINUATION frame.
  for (int i = 0; sent_all && i < 100000; ++i)
    sent_all = attacker.send(frame(kContinuation, 0, 1, attacker.header_block({{"x-more", "1"}})));
  auto goaway = attacker.read_goaway();
  ASSERT_TRUE(goaway.has_value() || attacker.closed());
  if (goaway) {
    EXPECT_NE(goaway->payload.substr(4), u32(NGHTTP2_NO_ERROR));
  }
  expect_served(server.port());
}

TEST(Http2Abuse, SettingsFloodFromAClientThatDoesNotReadIsCutOff) {
  TestServer server;
  // A client that never reads the acknowledgements the server owes it.
  RawHttp2Client attacker(server.port(), 4096);
  std::string settings = frame(kSettings, 0, 0, std::string("\x00\x03\x00\x00\x00\x64", 6));
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += settings;
  bool cut_off = false;
  for (int i = 0; i < 2000 && !cut_off; ++i) cut_off = !attacker.send(batch);
  EXPECT_TRUE(cut_off) << "2,000,000 SETTINGS frames were taken";
  expect_served(server.port());
}

TEST(Http2Abuse, HpackBombGets431AndTheConnectionLives) {
  TestServer server;
  RawHttp2Client attacker(server.port());
  // One 4,000-byte field goes into the compression table, then a one-byte
  // reference to it stands for 4,000 bytes each time: 4 MB of header list
  // from a few kilobytes on the wire.
  std::string block = plain_block(grpc_headers("/rpc_test.Echo/Unary"));
  std::string big(4000, 'b');
  block += '\x40';
  block += static_cast<char>(6);
  block += "x-bomb";
  block += '\x7F';  // a length of 127 or more: 127 + the rest, seven bits a byte
  std::size_t rest = big.size() - 127;
  while (rest >= 0x80) {
    block += static_cast<char>((rest & 0x7F) | 0x80);
    rest >>= 7;
  }
  block += static_cast<char>(rest);
  block += big;
  // Index 62 is the newest entry of the table: the field just added.
  block += std::string(1000, static_cast<char>(0x80 | 62));
  std::string wire;
  for (std::size_t at = 0; at < block.size(); at += 16000) {
    bool first = at == 0;
    bool last = at + 16000 >= block.size();
    wire +=
        frame(first ? kHeaders : kContinuation, last ? kEndHeaders : 0, 1, block.substr(at, 16000));
  }
  wire += frame(kData, kEndStream, 1, unary_body());
  ASSERT_TRUE(attacker.send(wire));
  EXPECT_EQ(attacker.read_status(1), "431");
  // The same connection still serves a call that keeps to the limit.
  ASSERT_TRUE(attacker.send(
      frame(kHeaders, kEndHeaders, 3, plain_block(grpc_headers("/rpc_test.Echo/Unary"))) +
      frame(kData, kEndStream, 3, unary_body())));
  EXPECT_EQ(attacker.read_status(3), "200");
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_some(int fd, std::string_view bytes) {
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The crowds stay within the bound on open connections: the client that came
// before them, one that comes while they are there and the next after them
// are all served.
TEST(ConnectionAbuse, ServesBesideIdleAndSlowlorisCrowdsAndGivesBackWhatTheyTook) {
  TestServer server;
  H2Client regular(server.port());
  auto first = regular.request(grpc_headers("/rpc_test.Echo/Unary"), unary_body());
  ASSERT_TRUE(regular.wait_closed(first));
  const std::size_t fds_before = open_descriptors();
  const std::size_t heap_before = heap_in_use();

  std::vector<int> idle;
  std::vector<int> slow;
  for (int i = 0; i < 2000; ++i)
    if (int fd = connect_to(server.port()); fd >= 0) idle.push_back(fd);
  for (int i = 0; i < 1000; ++i) {
    if (int fd = connect_to(server.port()); fd >= 0) {
      send_some(fd, "POST /rpc_test.Echo/Unary HTTP/1.1\r\nHost: localhost\r\n");
      slow.push_back(fd);
    }
  }
  // A client that comes while the crowds are there is served too.
  expect_served(server.port());
  for (int round = 0; round < 5; ++round) {
    for (int fd : slow) send_some(fd, "x-slow: " + std::to_string(round) + "\r\n");
    auto id = regular.request(grpc_headers("/rpc_test.Echo/Unary"), unary_body());
    ASSERT_TRUE(regular.wait_closed(id));
    EXPECT_EQ(regular.exchange(id).trailer("grpc-status"), "0");
  }

  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  expect_served(server.port());
  // What the crowd held is given back: its sockets at once, its memory to
  // within what allocator caches keep (about 1 MiB here; the crowd held
  // over 12).
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds_before + 4; }))
      << open_descriptors() << " descriptors open, " << fds_before << " before";
  EXPECT_TRUE(eventually([&] { return heap_in_use() <= heap_before + 2 * 1024 * 1024; }))
      << heap_in_use() << " heap bytes in use, " << heap_before << " before";
}

}  // namespace
}  // namespace rpc_test
