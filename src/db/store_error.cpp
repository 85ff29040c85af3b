#include "db/store_error.hpp"

namespace db {

StoreError engine_error(std::string_view engine_text) {
  return StoreError{StoreError::Kind::Engine, "Database error: " + std::string(engine_text)};
}

StoreError join_error(const runtime::JoinError& error) {
  return StoreError{StoreError::Kind::Join, "Task join error: " + error.text()};
}

std::string echo_bound(std::string_view input) {
  if (input.size() <= kEchoBound) return std::string(input);
  auto end = kEchoBound;
  // Never cut a multi-byte character in two: step back over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) --end;
  return std::string(input.substr(0, end)) + "...";
}

}  // namespace db
