#pragma once

#include <string_view>

#include "gen_proto/decode.hpp"

namespace io_client {

// Decodes a peer's reply message with our decoder, for the typed calls of rpc.
template <class Message>
struct DecodeAs {
  auto operator()(std::string_view bytes) const { return gen_proto::decode<Message>(bytes); }
};

}  // namespace io_client
