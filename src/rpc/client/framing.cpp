#include "rpc/client/framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace rpc::client_detail {

std::string frame_message(std::string_view message) {
  auto size = static_cast<std::uint32_t>(message.size());
  std::string framed;
  framed.reserve(5 + message.size());
  framed.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8)
    framed.push_back(static_cast<char>((size >> shift) & 0xff));
  framed.append(message);
  return framed;
}

std::expected<void, Status> FrameReader::feed(std::string_view bytes,
                                              std::deque<std::string>& out) {
  while (!bytes.empty()) {
    if (!in_body_) {
      auto take = std::min(header_.size() - header_fill_, bytes.size());
      std::copy_n(bytes.begin(), take, header_.begin() + header_fill_);
      header_fill_ += take;
      bytes.remove_prefix(take);
      if (header_fill_ < header_.size()) break;

      if (header_[0] == 1)
        return std::unexpected(
            Status::internal("A compressed message arrived, but no compression was agreed."));
      if (header_[0] != 0)
        return std::unexpected(Status::internal(
            fmt::format("A message frame has the unknown flags 0x{:02x}.", header_[0])));
      body_size_ = (std::size_t{header_[1]} << 24) | (std::size_t{header_[2]} << 16) |
                   (std::size_t{header_[3]} << 8) | std::size_t{header_[4]};
      if (body_size_ > max_)
        return std::unexpected(
            Status(StatusCode::ResourceExhausted,
                   fmt::format("A reply message of {} bytes is over the limit of {} bytes.",
                               body_size_, max_)));
      header_fill_ = 0;
      in_body_ = true;
      body_.clear();
      body_.reserve(body_size_);
    }
    auto take = std::min(body_size_ - body_.size(), bytes.size());
    body_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (body_.size() == body_size_) {
      out.push_back(std::move(body_));
      body_ = std::string();
      in_body_ = false;
    }
  }
  return {};
}

}  // namespace rpc::client_detail
