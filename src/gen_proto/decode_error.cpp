/*
 * Forms the error text by writing the recorded message and field pairs, in stored order, before
 * the description.
 */
#include "gen_proto/decode_error.hpp"

namespace gen_proto {

std::string DecodeError::text() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : fields_) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += description_;
  return text;
}

}  // namespace gen_proto
