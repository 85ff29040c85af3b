/*
 * Fills a message of whatever type with random content through descriptors and reflection. fill_at
 * walks the fields of one message and calls put_value for each value, which calls fill_at again
 * for embedded messages, one level deeper, until a depth limit ends the recursion. The caller's
 * generator is the only source of randomness and is advanced by each draw, so adding or reordering
 * draws changes the messages that a given seed yields.
 */
#include "random_message.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace gen_proto::testing {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Needs at least one value: with an empty list, size() - 1 would wrap around. The list's values
// are computed before the choice, so an rng() among them is drawn even when it is not picked.
template <class T>
T pick(std::mt19937& rng, std::initializer_list<T> values) {
  return *(values.begin() + std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng));
}

void fill_at(Message& message, std::mt19937& rng, int depth, bool unknown_fields);

bool chance(std::mt19937& rng, int percent) {
  return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
}

std::uint64_t any_u64(std::mt19937& rng) {
  const std::uint64_t raw = (static_cast<std::uint64_t>(rng()) << 32) | rng();
  // Small values are the common case on the wire; every length of varint should occur.
  return raw >> std::uniform_int_distribution<int>(0, 63)(rng);
}

// Each piece is whole, valid UTF-8, so the joined text is valid too, as a proto3 string must be.
// No pieces give the empty string.
std::string any_text(std::mt19937& rng) {
  std::string text;
  const int pieces = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < pieces; ++i)
    text += pick<const char*>(
        rng, {"a", "Main", "\xC3\xA9", "\xF0\x9F\x9A\x80", "\"", "\\", "\n", "{}"});
  return text;
}

std::string any_bytes(std::mt19937& rng) {
  std::string bytes(std::uniform_int_distribution<int>(0, 5)(rng), '\0');
  for (char& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

// Appends to a repeated field and overwrites a singular one; reflection has separate calls for the
// two and for each C++ type.
void put_value(Message& message, const FieldDescriptor& field, std::mt19937& rng, int depth,
               bool unknown_fields) {
  const auto& r = *message.GetReflection();
  const bool add = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto v = pick<std::int32_t>(
          rng, {0, 1, -1, std::numeric_limits<std::int32_t>::min(),
                std::numeric_limits<std::int32_t>::max(), static_cast<std::int32_t>(rng())});
      add ? r.AddInt32(&message, &field, v) : r.SetInt32(&message, &field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = static_cast<std::int64_t>(any_u64(rng));
      add ? r.AddInt64(&message, &field, v) : r.SetInt64(&message, &field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = static_cast<std::uint32_t>(any_u64(rng));
      add ? r.AddUInt32(&message, &field, v) : r.SetUInt32(&message, &field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = any_u64(rng);
      add ? r.AddUInt64(&message, &field, v) : r.SetUInt64(&message, &field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v = chance(rng, 50);
      add ? r.AddBool(&message, &field, v) : r.SetBool(&message, &field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      auto v = pick<float>(
          rng, {0.0f, -0.0f, 0.75f, 1.5e-5f, 3.4e38f, static_cast<float>(rng()) / 1e6f});
      add ? r.AddFloat(&message, &field, v) : r.SetFloat(&message, &field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      auto v = static_cast<double>(rng()) / 7.0;
      add ? r.AddDouble(&message, &field, v) : r.SetDouble(&message, &field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int count = field.enum_type()->value_count();
      // One time in five the number comes from a fixed list with negative ones in it; proto3 enums
      // keep numbers they do not define.
      int v = chance(rng, 80) ? std::uniform_int_distribution<int>(0, count - 1)(rng)
                              : pick<int>(rng, {count, 9, -1, -7});
      add ? r.AddEnumValue(&message, &field, v) : r.SetEnumValue(&message, &field, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Strings and bytes share one C++ type, so the declared type decides; arbitrary bytes would
      // break the UTF-8 rule for strings.
      std::string v = field.type() == FieldDescriptor::TYPE_BYTES ? any_bytes(rng) : any_text(rng);
      add ? r.AddString(&message, &field, std::move(v))
          : r.SetString(&message, &field, std::move(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* nested = add ? r.AddMessage(&message, &field) : r.MutableMessage(&message, &field);
      // The embedded message is already present here, so skipping the fill leaves an empty one on
      // the wire. Starting from depth 0, messages at depth 4 still get fields but their own
      // children stay empty, which also ends types that contain themselves.
      if (depth < 4 && chance(rng, 75)) fill_at(*nested, rng, depth + 1, unknown_fields);
      break;
    }
  }
}

void fill_at(Message& message, std::mt19937& rng, int depth, bool unknown_fields) {
  const auto& descriptor = *message.GetDescriptor();
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    // Members of a true oneof wait for the loop below, since setting one here would clear another.
    // A proto3 optional field sits in a synthetic oneof, for which this call returns null, so it
    // is handled as a plain field.
    if (field.real_containing_oneof() != nullptr) continue;
    if (field.is_repeated()) {
      const int count = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int k = 0; k < count; ++k) put_value(message, field, rng, depth, unknown_fields);
    } else if (chance(rng, 70)) {
      put_value(message, field, rng, depth, unknown_fields);
    }
  }
  // Descriptors list the true oneofs before the synthetic ones, so indexes below this count reach
  // just the true ones.
  for (int i = 0; i < descriptor.real_oneof_decl_count(); ++i) {
    const auto& oneof = *descriptor.oneof_decl(i);
    // -1 leaves the oneof unset; with two members the outcomes -1, 0 and 1 are equally likely.
    const int choice = std::uniform_int_distribution<int>(-1, oneof.field_count() - 1)(rng);
    if (choice >= 0) put_value(message, *oneof.field(choice), rng, depth, unknown_fields);
  }
  if (!unknown_fields) return;
  auto& unknown = *message.GetReflection()->MutableUnknownFields(&message);
  const int count = std::uniform_int_distribution<int>(0, 3)(rng);
  for (int k = 0; k < count; ++k) {
    // The range has to stay clear of the numbers the messages define, or a parser would take these
    // for known fields.
    const int number = std::uniform_int_distribution<int>(40, 60)(rng);
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0:
        unknown.AddVarint(number, any_u64(rng));
        break;
      case 1:
        unknown.AddFixed32(number, static_cast<std::uint32_t>(rng()));
        break;
      case 2:
        unknown.AddFixed64(number, any_u64(rng));
        break;
      case 3:
        unknown.AddLengthDelimited(number, any_bytes(rng));
        break;
      default: {
        // A group within a group, so that skipping it has to match two end keys in the right
        // order.
        auto* group = unknown.AddGroup(number);
        group->AddVarint(number + 1, any_u64(rng));
        group->AddGroup(number)->AddLengthDelimited(1, any_bytes(rng));
        break;
      }
    }
  }
}

}  // namespace

void fill_randomly(Message& message, std::mt19937& rng, bool unknown_fields) {
  fill_at(message, rng, 0, unknown_fields);
}

}  // namespace gen_proto::testing
