/*
 * Decodes protobuf wire bytes into any proto3 message through descriptors and reflection, without
 * generated parsing code. MessageDecoder reads a key, looks up the field and dispatches on its
 * declared type; FieldSink then stores the value. Embedded messages recurse into the same field
 * loop. One WireReader is shared by all levels, so each level must consume exactly its own bytes.
 * Faults in the input travel back as DecodeError values and gather field names on the way out,
 * while unsupported field types throw.
 */
#include "gen_proto/decode.hpp"

#include <google/protobuf/descriptor.h>

#include <bit>
#include <stdexcept>
#include <string>

#include "gen_proto/utf8.hpp"
#include "gen_proto/wire_reader.hpp"

namespace gen_proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Embedded messages and skipped groups below the top-level message.
constexpr int recursion_limit = 100;

// Gives the wire type of a single value of the field. For a repeated number this is the element's
// type, not that of a packed run.
WireType own_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_ENUM:
      return WireType::Varint;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return WireType::ThirtyTwoBit;
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return WireType::SixtyFourBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::LengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      break;
  }
  throw std::logic_error("group fields do not exist in proto3 messages");
}

// Negative int32 and enum values arrive sign-extended to 64 bits, so keeping the low half restores
// them: all 64 bits set becomes -1. Higher bits are dropped without an error, so 2^32 + 5 becomes
// 5.
std::int32_t low_32_bits(std::uint64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Sets a singular field or appends to a repeated one.
class FieldSink {
 public:
  FieldSink(Message& message, const FieldDescriptor& field)
      : message_(message), field_(field), reflection_(*message.GetReflection()) {}

  // Overload resolution on the argument picks the reflection call, so callers must cast to the
  // field's exact C++ type; reflection treats a mismatch as a fatal usage error.
  void put(std::int32_t v) {
    field_.is_repeated() ? reflection_.AddInt32(&message_, &field_, v)
                         : reflection_.SetInt32(&message_, &field_, v);
  }
  void put(std::int64_t v) {
    field_.is_repeated() ? reflection_.AddInt64(&message_, &field_, v)
                         : reflection_.SetInt64(&message_, &field_, v);
  }
  void put(std::uint32_t v) {
    field_.is_repeated() ? reflection_.AddUInt32(&message_, &field_, v)
                         : reflection_.SetUInt32(&message_, &field_, v);
  }
  void put(std::uint64_t v) {
    field_.is_repeated() ? reflection_.AddUInt64(&message_, &field_, v)
                         : reflection_.SetUInt64(&message_, &field_, v);
  }
  void put(bool v) {
    field_.is_repeated() ? reflection_.AddBool(&message_, &field_, v)
                         : reflection_.SetBool(&message_, &field_, v);
  }
  void put(float v) {
    field_.is_repeated() ? reflection_.AddFloat(&message_, &field_, v)
                         : reflection_.SetFloat(&message_, &field_, v);
  }
  void put(double v) {
    field_.is_repeated() ? reflection_.AddDouble(&message_, &field_, v)
                         : reflection_.SetDouble(&message_, &field_, v);
  }
  void put(std::string v) {
    field_.is_repeated() ? reflection_.AddString(&message_, &field_, std::move(v))
                         : reflection_.SetString(&message_, &field_, std::move(v));
  }
  // Open enums keep values that they do not name.
  void put_enum(std::int32_t v) {
    field_.is_repeated() ? reflection_.AddEnumValue(&message_, &field_, v)
                         : reflection_.SetEnumValue(&message_, &field_, v);
  }

  // A repeated field gets a new element, but a singular one returns the existing message. A
  // singular field that occurs twice on the wire is therefore merged, not replaced.
  Message& nested() {
    return field_.is_repeated() ? *reflection_.AddMessage(&message_, &field_)
                                : *reflection_.MutableMessage(&message_, &field_);
  }

 private:
  Message& message_;
  const FieldDescriptor& field_;
  const Reflection& reflection_;
};

// Holds the read position for one decoding run, so an instance serves one input only.
class MessageDecoder {
 public:
  explicit MessageDecoder(std::string_view bytes) : in_(bytes) {}

  std::expected<void, DecodeError> top_level(Message& message) {
    while (in_.remaining() > 0) {
      if (auto field = next_field(message, recursion_limit); !field) return field;
    }
    return {};
  }

 private:
  // Reads one key and its value. The depth is passed on to skip as well, because unknown groups
  // can nest too.
  std::expected<void, DecodeError> next_field(Message& message, int depth_left) {
    auto key = in_.key();
    if (!key) return std::unexpected(std::move(key.error()));
    const FieldDescriptor* field =
        message.GetDescriptor()->FindFieldByNumber(static_cast<int>(key->number));
    // Unknown fields are consumed and dropped; nothing is stored for them in the message.
    if (field == nullptr) return in_.skip(*key, depth_left);
    auto merged = merge_field(message, *field, key->wire_type, depth_left);
    if (!merged) {
      // Each enclosing level adds its own entry as the error passes through, so the innermost
      // field is pushed first. A oneof member is reported under the oneof's name; the synthetic
      // oneof of a proto3 optional field does not count.
      const auto* oneof = field->real_containing_oneof();
      merged.error().push(message.GetDescriptor()->name(),
                          oneof != nullptr ? oneof->name() : field->name());
    }
    return merged;
  }

  std::expected<void, DecodeError> merge_field(Message& message, const FieldDescriptor& field,
                                               WireType wire_type, int depth_left) {
    FieldSink sink(message, field);
    const WireType own = own_wire_type(field);
    // Must come before the wire type check, since own describes one element and would not match a
    // packed run. Repeated numbers are accepted packed or one by one, whatever the schema
    // declares.
    if (field.is_packable() && wire_type == WireType::LengthDelimited) return packed(sink, field);
    if (auto checked = check_wire_type(own, wire_type); !checked) return checked;
    switch (field.type()) {
      case FieldDescriptor::TYPE_MESSAGE:
        // The nested message is created before its depth and length are checked, so a failure
        // there can leave it present but empty.
        return embedded(sink.nested(), depth_left);
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
        return text_or_bytes(sink, field);
      default:
        return scalar(sink, field);
    }
  }

  std::expected<void, DecodeError> embedded(Message& message, int depth_left) {
    // With 100 levels allowed at the top, the 100th nested message arrives with 1 left and is
    // decoded; the next arrives with 0 and fails.
    if (depth_left <= 0) return std::unexpected(DecodeError("recursion limit reached"));
    // The end is expressed as the count of bytes still remaining when the run is over, not as a
    // position. If 10 bytes remain and the run takes 4, the end is 6.
    auto end = in_.limit();
    if (!end) return std::unexpected(std::move(end.error()));
    while (in_.remaining() > *end) {
      if (auto field = next_field(message, depth_left - 1); !field) return field;
    }
    return run_ended_at(*end);
  }

  std::expected<void, DecodeError> packed(FieldSink& sink, const FieldDescriptor& field) {
    auto end = in_.limit();
    if (!end) return std::unexpected(std::move(end.error()));
    // An empty run never enters the loop and succeeds without adding an element.
    while (in_.remaining() > *end) {
      if (auto value = scalar(sink, field); !value) return value;
    }
    return run_ended_at(*end);
  }

  // The last value of a run may have been read past the run's end.
  std::expected<void, DecodeError> run_ended_at(std::size_t end) const {
    // The loops stop at or below the end, so only equality proves that the last value fitted. With
    // an end of 6, stopping at 4 means it took two bytes from what follows.
    if (in_.remaining() != end) return std::unexpected(DecodeError("delimited length exceeded"));
    return {};
  }

  std::expected<void, DecodeError> text_or_bytes(FieldSink& sink, const FieldDescriptor& field) {
    auto bytes = in_.length_delimited();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Only string fields are tested; bytes fields may hold arbitrary data and share the same C++
    // string type.
    if (field.type() == FieldDescriptor::TYPE_STRING && !is_utf8(*bytes)) {
      return std::unexpected(DecodeError("invalid string value: data is not UTF-8 encoded"));
    }
    sink.put(std::string(*bytes));
    return {};
  }

  // Reads one number and converts it to the field's type. Strings and messages do not get here:
  // merge_field routes them elsewhere, and they are not packable.
  std::expected<void, DecodeError> scalar(FieldSink& sink, const FieldDescriptor& field) {
    switch (own_wire_type(field)) {
      case WireType::ThirtyTwoBit: {
        auto raw = in_.fixed32();
        if (!raw) return std::unexpected(std::move(raw.error()));
        switch (field.type()) {
          case FieldDescriptor::TYPE_FLOAT:
            sink.put(std::bit_cast<float>(*raw));
            break;
          case FieldDescriptor::TYPE_SFIXED32:
            sink.put(static_cast<std::int32_t>(*raw));
            break;
          default:
            sink.put(*raw);
            break;
        }
        return {};
      }
      case WireType::SixtyFourBit: {
        auto raw = in_.fixed64();
        if (!raw) return std::unexpected(std::move(raw.error()));
        switch (field.type()) {
          case FieldDescriptor::TYPE_DOUBLE:
            sink.put(std::bit_cast<double>(*raw));
            break;
          case FieldDescriptor::TYPE_SFIXED64:
            sink.put(static_cast<std::int64_t>(*raw));
            break;
          default:
            sink.put(*raw);
            break;
        }
        return {};
      }
      default:
        break;
    }
    auto raw = in_.varint();
    if (!raw) return std::unexpected(std::move(raw.error()));
    const std::uint64_t v = *raw;
    switch (field.type()) {
      case FieldDescriptor::TYPE_INT32:
        sink.put(low_32_bits(v));
        break;
      case FieldDescriptor::TYPE_ENUM:
        sink.put_enum(low_32_bits(v));
        break;
      case FieldDescriptor::TYPE_UINT32:
        sink.put(static_cast<std::uint32_t>(v));
        break;
      case FieldDescriptor::TYPE_INT64:
        sink.put(static_cast<std::int64_t>(v));
        break;
      case FieldDescriptor::TYPE_UINT64:
        sink.put(v);
        break;
      case FieldDescriptor::TYPE_BOOL:
        // Tested on all 64 bits, so 2^32 is true although its low half is zero.
        sink.put(v != 0);
        break;
      case FieldDescriptor::TYPE_SINT32: {
        const auto u = static_cast<std::uint32_t>(v);
        // Undoes zigzag coding: the low bit carries the sign and the rest the magnitude. For 3, 1
        // ^ -1 gives -2; for 4, 2 ^ 0 gives 2.
        sink.put(static_cast<std::int32_t>(u >> 1) ^ -static_cast<std::int32_t>(u & 1));
        break;
      }
      case FieldDescriptor::TYPE_SINT64:
        sink.put(static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1));
        break;
      default:
        throw std::logic_error("not a varint field");
    }
    return {};
  }

  WireReader in_;
};

}  // namespace

std::expected<void, DecodeError> decode_into(std::string_view bytes, Message& message) {
  // Decoding appends to repeated fields and merges nested messages, so old content would otherwise
  // mix with the new.
  message.Clear();
  return MessageDecoder(bytes).top_level(message);
}

}  // namespace gen_proto
