/*
 * Renders protobuf messages as one line of text through reflection, so message types need no code
 * of their own. text_form walks the descriptor and hands plain fields to field_text and oneofs to
 * oneof_text. These decide how absence and lists look and leave single values to value_text, which
 * calls text_form again for nested messages.
 */
#include "gen_proto/text_form.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <cctype>
#include <cmath>
#include <string_view>

#include "runtime/quote.hpp"

namespace gen_proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;

// Shortest digits that read back to the same value; a decimal point always,
// exponent form below 1e-4 and from 1e16 on (e.g. 1.0, 0.25, 1.5e-5, 1e16).
template <class F>
std::string float_text(F value) {
  // NaN and infinity must go first: they fail the range test below, and fmt writes them without
  // the 'e' that the exponent branch splits on.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const F magnitude = std::fabs(value);
  // Zero is let in separately because it lies below 1e-4 yet is written without an exponent;
  // negative zero comes out as "-0.0".
  if (magnitude == 0 || (magnitude >= F(1e-4) && magnitude < F(1e16))) {
    std::string text = fmt::format("{}", value);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // fmt writes e.g. "1.5e-05" or "1e+16".
  std::string text = fmt::format("{}", value);
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string_view exponent = std::string_view(text).substr(e + 1);
  const bool negative = exponent.front() == '-';
  // Removes the sign and then the padding: "1.5e-05" splits into "1.5" and "-05" and ends as
  // "1.5e-5", while "1e+16" ends as "1e16".
  exponent.remove_prefix(1);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exponent);
}

std::string bytes_text(const std::string& bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    // Without the cast, a platform with signed char would print byte 0xFF as -1 instead of 255.
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  text += ']';
  return text;
}

// "client_info" becomes "ClientInfo".
std::string member_name(std::string_view field_name) {
  std::string name;
  bool upper = true;
  for (char c : field_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only the first character and those after an underscore change, so "http_2xx" gives
    // "Http2xx"; the cast is needed because toupper is undefined for most negative values.
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return name;
}

// One value of `field`; `index` picks the element of a repeated field.
std::string value_text(const Message& message, const FieldDescriptor& field, int index) {
  const auto& r = *message.GetReflection();
  // Reflection treats a singular getter on a repeated field, or the reverse, as a fatal error, so
  // each case chooses by this flag. For singular fields index is ignored, and callers pass -1.
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(repeated ? r.GetRepeatedInt32(message, &field, index)
                                     : r.GetInt32(message, &field));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(repeated ? r.GetRepeatedInt64(message, &field, index)
                                     : r.GetInt64(message, &field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(repeated ? r.GetRepeatedUInt32(message, &field, index)
                                     : r.GetUInt32(message, &field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(repeated ? r.GetRepeatedUInt64(message, &field, index)
                                     : r.GetUInt64(message, &field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (repeated ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field))
                 ? "true"
                 : "false";
    case FieldDescriptor::CPPTYPE_FLOAT:
      return float_text(repeated ? r.GetRepeatedFloat(message, &field, index)
                                 : r.GetFloat(message, &field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return float_text(repeated ? r.GetRepeatedDouble(message, &field, index)
                                 : r.GetDouble(message, &field));
    case FieldDescriptor::CPPTYPE_ENUM:
      // Fetches the raw number, so a value the enum does not name still reaches enum_text.
      return enum_text(*field.enum_type(), repeated ? r.GetRepeatedEnumValue(message, &field, index)
                                                    : r.GetEnumValue(message, &field));
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string value =
          repeated ? r.GetRepeatedString(message, &field, index) : r.GetString(message, &field);
      return field.type() == FieldDescriptor::TYPE_BYTES ? bytes_text(value)
                                                         : runtime::quote(value);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return text_form(repeated ? r.GetRepeatedMessage(message, &field, index)
                                : r.GetMessage(message, &field));
  }
  return {};
}

std::string field_text(const Message& message, const FieldDescriptor& field) {
  const auto& r = *message.GetReflection();
  // Must come first: a repeated field has no presence and would otherwise be read at index -1.
  // Maps count as repeated and print as lists of entry messages.
  if (field.is_repeated()) {
    std::string text = "[";
    const int size = r.FieldSize(message, &field);
    for (int i = 0; i < size; ++i) {
      if (i > 0) text += ", ";
      text += value_text(message, field, i);
    }
    text += ']';
    return text;
  }
  if (field.has_presence()) {
    if (!r.HasField(message, &field)) return "None";
    return "Some(" + value_text(message, field, -1) + ")";
  }
  return value_text(message, field, -1);
}

std::string oneof_text(const Message& message, const OneofDescriptor& oneof) {
  // Gives the member that is set, if any; with client_info set the result is
  // "Some(ClientInfo(...))", without a second Some around an embedded message.
  const FieldDescriptor* member = message.GetReflection()->GetOneofFieldDescriptor(message, &oneof);
  if (member == nullptr) return "None";
  return "Some(" + member_name(member->name()) + "(" + value_text(message, *member, -1) + "))";
}

}  // namespace

std::string enum_text(const google::protobuf::EnumDescriptor& type, int value) {
  if (const auto* named = type.FindValueByNumber(value)) return named->name();
  return std::to_string(value);
}

std::string text_form(const Message& message) {
  const auto& descriptor = *message.GetDescriptor();
  std::string text = descriptor.name();
  bool first = true;
  auto append = [&](const std::string& name, const std::string& value) {
    // The first member opens the brace, so a message with no fields stays a bare name.
    text += first ? " { " : ", ";
    first = false;
    text += name;
    text += ": ";
    text += value;
  };
  for (int i = 0; i < descriptor.field_count(); ++i) {
    const FieldDescriptor& field = *descriptor.field(i);
    // A proto3 optional field sits in a synthetic oneof, for which this is null, so it prints here
    // as an ordinary field; members of real oneofs wait for the loop below.
    if (field.real_containing_oneof() == nullptr) append(field.name(), field_text(message, field));
  }
  for (int i = 0; i < descriptor.real_oneof_decl_count(); ++i) {
    // Real oneofs come before synthetic ones in the descriptor, so indexes below the real count
    // reach no synthetic one.
    const OneofDescriptor& oneof = *descriptor.oneof_decl(i);
    append(oneof.name(), oneof_text(message, oneof));
  }
  if (!first) text += " }";
  return text;
}

}  // namespace gen_proto
