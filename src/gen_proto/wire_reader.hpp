#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "gen_proto/decode_error.hpp"

namespace gen_proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The name of `type` as decode errors write it, e.g. "LengthDelimited".
std::string_view wire_type_name(WireType type);

// Fails with "invalid wire type: <actual> (expected <expected>)" when the two differ.
std::expected<void, DecodeError> check_wire_type(WireType expected, WireType actual);

struct Key {
  std::uint32_t number;
  WireType wire_type;
};

// Reads the Protocol Buffers wire format from one buffer. A read never goes
// past the end of the whole buffer; nested runs are checked by their callers
// through remaining() against the mark that limit() gives.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes)
      : pos_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(pos_ + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  // At most ten bytes; fails with "invalid varint" when the input ends
  // first or the value does not fit 64 bits.
  std::expected<std::uint64_t, DecodeError> varint();

  // A field key; fails with "invalid key value: N", "invalid wire type value: N"
  // or "invalid tag value: 0", or as varint() does.
  std::expected<Key, DecodeError> key();

  // Little-endian fixed-width values; fail with "buffer underflow".
  std::expected<std::uint32_t, DecodeError> fixed32();
  std::expected<std::uint64_t, DecodeError> fixed64();

  // A length and that many bytes; fails with "buffer underflow" when they
  // run past the end of the buffer.
  std::expected<std::string_view, DecodeError> length_delimited();

  // Reads the length of a nested run and gives the remaining() value at
  // which the run ends; fails with "buffer underflow" when it runs past the end.
  std::expected<std::size_t, DecodeError> limit();

  // Skips the value of a field that the message does not define, groups
  // included. `depth_left` counts the levels of nesting still allowed; at 0
  // it fails with "recursion limit reached". Fails with "unexpected end group
  // tag" for an unmatched end-group key, or as the reads above do.
  std::expected<void, DecodeError> skip(Key key, int depth_left);

 private:
  const unsigned char* pos_;
  const unsigned char* end_;
};

}  // namespace gen_proto
