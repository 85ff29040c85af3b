#pragma once

#include <google/protobuf/message.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "gen_proto/decode_error.hpp"

namespace gen_proto {

// Replaces the content of `message` (a proto3 message) with the one that
// `bytes` encode. Fails with a DecodeError whose text() names the fault and
// the fields it lay in; `message` is then left partly filled.
std::expected<void, DecodeError> decode_into(std::string_view bytes,
                                             google::protobuf::Message& message);

// The message of type T that `bytes` encode, or why they do not decode.
template <std::derived_from<google::protobuf::Message> T>
std::expected<T, DecodeError> decode(std::string_view bytes) {
  T message;
  if (auto decoded = decode_into(bytes, message); !decoded)
    return std::unexpected(std::move(decoded.error()));
  return message;
}

template <std::derived_from<google::protobuf::Message> T>
std::expected<T, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  return decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace gen_proto
