/*
 * Reads Protocol Buffers primitives from a byte buffer by moving one position forward. Keys and
 * lengths are built on varint. A caller reads a key, then either reads the value that its wire
 * type calls for or passes the key to skip. Lengths are compared with remaining() before the
 * position moves over them, and a failed read does not restore the position.
 */
#include "gen_proto/wire_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace gen_proto {
namespace {

std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError(std::move(description)));
}

}  // namespace

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

std::expected<void, DecodeError> check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return {};
  return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                          wire_type_name(expected)));
}

std::expected<std::uint64_t, DecodeError> WireReader::varint() {
  // Capping the count here makes empty, truncated and over-long input all end in the one failure
  // below.
  const std::size_t available = std::min<std::size_t>(remaining(), 10);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < available; ++i) {
    const unsigned char byte = *pos_++;
    // Low groups come first: bytes AC 02 give 0x2C, then 2 << 7, which makes 44 + 256 = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // The tenth byte carries only the 64th bit.
      if (i == 9 && byte >= 0x02) break;
      return value;
    }
  }
  return fail("invalid varint");
}

std::expected<Key, DecodeError> WireReader::key() {
  auto raw = varint();
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Keeps the narrowing below lossless; a field number is thus at most 2^29 - 1.
  if (*raw > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("invalid key value: {}", *raw));
  }
  const auto wire_type = static_cast<std::uint8_t>(*raw & 0x07);
  if (wire_type > 5) return fail(fmt::format("invalid wire type value: {}", wire_type));
  // For a raw key of 18 the low three bits give wire type 2 and the rest give number 2.
  const auto number = static_cast<std::uint32_t>(*raw) >> 3;
  if (number == 0) return fail("invalid tag value: 0");
  return Key{number, static_cast<WireType>(wire_type)};
}

std::expected<std::uint32_t, DecodeError> WireReader::fixed32() {
  if (remaining() < 4) return fail("buffer underflow");
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(*pos_++) << (8 * i);
  return value;
}

std::expected<std::uint64_t, DecodeError> WireReader::fixed64() {
  if (remaining() < 8) return fail("buffer underflow");
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(*pos_++) << (8 * i);
  return value;
}

std::expected<std::string_view, DecodeError> WireReader::length_delimited() {
  auto length = varint();
  if (!length) return std::unexpected(std::move(length.error()));
  if (*length > remaining()) return fail("buffer underflow");
  std::string_view bytes(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(*length));
  pos_ += *length;
  return bytes;
}

std::expected<std::size_t, DecodeError> WireReader::limit() {
  auto length = varint();
  if (!length) return std::unexpected(std::move(length.error()));
  if (*length > remaining()) return fail("buffer underflow");
  // Counts from the end, so the mark holds as the position moves: with 10 bytes left and a length
  // of 4 it is 6, and the run is over once remaining() falls to 6.
  return remaining() - static_cast<std::size_t>(*length);
}

std::expected<void, DecodeError> WireReader::skip(Key key, int depth_left) {
  // With depth_left 1 an empty group passes, but a field inside it is skipped with 0 and fails.
  if (depth_left <= 0) return fail("recursion limit reached");
  std::uint64_t length = 0;
  switch (key.wire_type) {
    case WireType::Varint: {
      auto value = varint();
      if (!value) return std::unexpected(std::move(value.error()));
      break;
    }
    case WireType::ThirtyTwoBit:
      length = 4;
      break;
    case WireType::SixtyFourBit:
      length = 8;
      break;
    case WireType::LengthDelimited: {
      auto value = varint();
      if (!value) return std::unexpected(std::move(value.error()));
      length = *value;
      break;
    }
    case WireType::StartGroup:
      for (;;) {
        auto inner = this->key();
        if (!inner) return std::unexpected(std::move(inner.error()));
        // Tested before the recursive call, so an end key costs no level; it must carry the number
        // of the group it closes.
        if (inner->wire_type == WireType::EndGroup) {
          if (inner->number != key.number) return fail("unexpected end group tag");
          break;
        }
        auto skipped = skip(*inner, depth_left - 1);
        if (!skipped) return skipped;
      }
      break;
    case WireType::EndGroup:
      return fail("unexpected end group tag");
  }
  // Varints and groups have consumed their bytes already and leave length 0. For the other types,
  // comparing first keeps the pointer from passing the end.
  if (length > remaining()) return fail("buffer underflow");
  pos_ += length;
  return {};
}

}  // namespace gen_proto
