/*
 * Feeds received bytes to a MessageReader and moves each finished message to the caller's queue,
 * giving the reader a function that words its faults as client statuses. The reader keeps state
 * between feeds, so one FrameReader belongs to one reply stream.
 */
#include "rpc/client/framing.hpp"

#include <fmt/format.h>

namespace rpc::client_detail {

namespace {

Status refuse_reply_prefix(const PrefixFault& fault) {
  switch (fault.kind) {
    case PrefixFault::Kind::Compressed:
      return Status::internal("A compressed message arrived, but no compression was agreed.");
    case PrefixFault::Kind::UnknownFlag:
      return Status::internal(
          fmt::format("A message frame has the unknown flags 0x{:02x}.", fault.flag));
    // Leaves the switch for the return below, which reports both the length and the limit.
    case PrefixFault::Kind::TooLong:
      break;
  }
  return Status(StatusCode::ResourceExhausted,
                fmt::format("A reply message of {} bytes is over the limit of {} bytes.",
                            fault.length, fault.limit));
}

}  // namespace

FrameReader::FrameReader(std::size_t max_message_size)
    : reader_(max_message_size, refuse_reply_prefix) {}

std::expected<void, Status> FrameReader::feed(std::string_view bytes,
                                              std::deque<std::string>& out) {
  reader_.feed(bytes);
  // One chunk may complete several messages or none. Messages cut before a fault are already in
  // `out` when the error is returned.
  while (auto item = reader_.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return {};
}

}  // namespace rpc::client_detail
