#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "../support/eventually.hpp"
#include "../support/temp_folder.hpp"
#include "platform/tcp_table.hpp"

namespace test_support {

using TempDir = test_support::TempDir;

// Writes `content` to `path`, made executable when `executable`.
inline std::filesystem::path write_file(const std::filesystem::path& path,
                                        const std::string& content, bool executable = false) {
  // The temporary stream is closed at the end of this statement. Linux refuses to execute a file
  // that is still open for writing, so this must come before any start.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  if (executable) {
    // Adding keeps the bits already set: 0644 becomes 0744.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
  }
  return path;
}

// A TCP socket of `family` on the loopback address.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(platform::IpFamily family) : family_(family) {
    // A failed call leaves -1 here; listen then returns 0 and connect_to returns false.
    fd_ = ::socket(family == platform::IpFamily::V4 ? AF_INET : AF_INET6,
                   SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }

  // Listens on `port` (0: an ephemeral one); the port, or 0 on failure.
  std::uint16_t listen(std::uint16_t port = 0) {
    if (family_ == platform::IpFamily::V6) {
      // Keeps the socket to IPv6 whatever the system default is.
      int v6_only = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    }
    auto [address, length] = loopback(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0) {
      return 0;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname has replaced port 0 with the one the kernel picked, in network byte order.
    return ntohs(family_ == platform::IpFamily::V4
                     ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }

  // Can succeed before the other side calls accept, since the kernel completes connections into
  // the listener's queue; one thread can therefore play both ends.
  bool connect_to(std::uint16_t port) {
    auto [address, length] = loopback(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }

 private:
  // The storage fits either family, while the length is that of the address really filled in.
  std::pair<sockaddr_storage, socklen_t> loopback(std::uint16_t port) const {
    sockaddr_storage address{};
    if (family_ == platform::IpFamily::V4) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port);
      return {address, sizeof *v4};
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    return {address, sizeof *v6};
  }

  platform::IpFamily family_;
  int fd_;
};

}  // namespace test_support
