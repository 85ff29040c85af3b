#include "raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace rpc_test {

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

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A server that takes no more connections fails this one instead of
  // holding the test while the kernel tries again.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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

bool server_closed(int fd) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

RawHttp2Client::RawHttp2Client(std::uint16_t port, std::optional<int> receive_buffer,
                               bool preface) {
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
  if (preface) send(std::string(kPreface) + frame(kSettings, 0, 0, ""));
}

RawHttp2Client::~RawHttp2Client() {
  nghttp2_hd_deflate_del(deflater_);
  nghttp2_hd_inflate_del(inflater_);
  ::close(fd_);
}

bool RawHttp2Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawHttp2Client::header_block(const rpc::Headers& headers) {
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

std::optional<Frame> RawHttp2Client::read_until(const std::function<bool(const Frame&)>& done,
                                                std::chrono::milliseconds limit) {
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

std::optional<std::uint32_t> RawHttp2Client::goaway_code() {
  auto goaway = read_goaway();
  if (!goaway || goaway->payload.size() < 8) return std::nullopt;
  std::uint32_t code = 0;
  for (int i = 4; i < 8; ++i) code = (code << 8) | static_cast<unsigned char>(goaway->payload[i]);
  return code;
}

std::optional<std::string> RawHttp2Client::read_status(std::uint32_t stream) {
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

rpc::Headers RawHttp2Client::inflate(std::string_view block) {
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

}  // namespace rpc_test
