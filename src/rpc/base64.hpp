#pragma once

#include <string>
#include <string_view>

namespace rpc {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// Decodes base64 text that arrives in pieces of any size. Padding may close
// any group of four, so separately encoded pieces may follow each other.
class Base64Decoder {
 public:
  // Appends what `text` completes to `out`. Fails (returns false, and keeps
  // failing) on a character outside the alphabet or misplaced padding.
  bool feed(std::string_view text, std::string& out);

  // Appends the last group to `out`. Fails when the text ended inside a
  // group that cannot stand unpadded (one character), or after an error.
  bool finish(std::string& out);

 private:
  bool flush_group(std::string& out, bool at_end);

  char group_[4] = {};
  int filled_ = 0;
  bool failed_ = false;
};

}  // namespace rpc
