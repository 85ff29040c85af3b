/*
 * Makes the debug text of the basic types and builds that of records. DebugStruct appends each
 * field to one growing string, and finish adds the closing brace.
 */
#include "shared/debug_form.hpp"

#include <system_error>

#include "runtime/quote.hpp"

namespace shared {

namespace {

// Floating-point numbers always show that they are not integers: 1.0, not 1.
std::string float_form(std::string text) {
  // "1" becomes "1.0", while "2.5" and "1e+20" stay as they are. The n catches "nan" and "inf",
  // which must not get a fraction.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string debug(bool value) {
  return value ? "true" : "false";
}

std::string debug(std::string_view text) {
  return runtime::quote(text);
}

std::string debug(const std::string& text) {
  return runtime::quote(text);
}

std::string debug(const char* text) {
  return runtime::quote(text);
}

std::string debug(double value) {
  return float_form(fmt::format("{}", value));
}

// Formatting as float keeps the short digits: 0.1f gives "0.1", where widening to double would
// give "0.10000000149011612".
std::string debug(float value) {
  return float_form(fmt::format("{}", value));
}

std::string debug(const platform::OsError& error) {
  return DebugStruct("Os")
      .field("code", error.code)
      .field("message", std::system_category().message(error.code))
      .finish();
}

DebugStruct::DebugStruct(std::string_view name) : text_(name) {}

DebugStruct& DebugStruct::raw_field(std::string_view name, std::string_view debug_form) {
  // The opening brace waits for the first field, so a record without fields stays a bare name.
  text_ += has_fields_ ? ", " : " { ";
  text_ += name;
  text_ += ": ";
  text_ += debug_form;
  has_fields_ = true;
  return *this;
}

std::string DebugStruct::finish() const {
  return has_fields_ ? text_ + " }" : text_;
}

}  // namespace shared
