#pragma once

#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"

namespace shared {

// Debug forms: the one-line diagnostic text of a value. Text is quoted with
// escapes, numbers are decimal, booleans are true or false, optionals are
// Some(x) or None, lists are [a, b] and pairs (a, b). Records use DebugStruct;
// an enum gives its variant name through a debug() overload of its own.

template <class T>
concept DebugInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

std::string debug(bool value);
std::string debug(std::string_view text);
std::string debug(const std::string& text);
std::string debug(const char* text);
std::string debug(double value);
std::string debug(float value);
// An OS error as `Os { code: 2, message: "No such file or directory" }`.
std::string debug(const platform::OsError& error);

template <DebugInteger T>
std::string debug(T value) {
  return fmt::format("{}", value);
}

template <class T>
std::string debug(const std::optional<T>& value);
template <class T>
std::string debug(const std::vector<T>& items);
template <class A, class B>
std::string debug(const std::pair<A, B>& pair);

template <class T>
std::string debug(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug(*value) + ")";
}

template <class T>
std::string debug(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug(items[i]);
  }
  out += "]";
  return out;
}

template <class A, class B>
std::string debug(const std::pair<A, B>& pair) {
  return "(" + debug(pair.first) + ", " + debug(pair.second) + ")";
}

// Builds the debug form of a record: `Name { a: 1, b: "x" }`, or just `Name`
// for a record without fields.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    return raw_field(name, debug(value));
  }

  // A field whose debug form the caller has already made.
  DebugStruct& raw_field(std::string_view name, std::string_view debug_form);

  std::string finish() const;

 private:
  std::string text_;
  bool has_fields_ = false;
};

}  // namespace shared
