#pragma once

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>
#include <type_traits>

namespace gen_proto {

// The name of `value` in `type`, or `value` in signed decimal when the enum
// names no such value.
std::string enum_text(const google::protobuf::EnumDescriptor& type, int value);

// The text form of a generated enum's value, as enum_text gives it.
template <class E>
requires std::is_enum_v<E> && google::protobuf::is_proto_enum<E>::value std::string text_form(
    E value) {
  return enum_text(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The one-line debug form of `message`: "Name { field: value, ... }" (the
// name alone without fields), fields in declaration order and a oneof after
// them; numbers in decimal, flags as true or false, texts quoted with
// escapes, bytes as a list of numbers, enum values by text form, optional
// values and embedded messages as Some(v) or None, a oneof as
// Some(Member(v)) or None, lists as "[a, b]".
std::string text_form(const google::protobuf::Message& message);

// "[" + the text forms of `messages` separated by ", " + "]".
template <class Range>
std::string text_form_list(const Range& messages) {
  std::string text = "[";
  bool first = true;
  for (const google::protobuf::Message& message : messages) {
    if (!first) text += ", ";
    first = false;
    text += text_form(message);
  }
  text += ']';
  return text;
}

}  // namespace gen_proto
