#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gen_proto {

// Why bytes did not decode as a message: the fault itself and the fields,
// innermost first, in which it lay.
class DecodeError {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // Records that the fault lay inside `field` of `message`; called from the
  // innermost field outwards.
  void push(std::string_view message, std::string_view field) {
    fields_.emplace_back(std::string(message), std::string(field));
  }

  const std::string& description() const { return description_; }

  // "failed to decode Protobuf message: ", then "Message.field: " for each
  // field from the innermost outwards, then the description.
  std::string text() const;

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace gen_proto
