/*
 * Builds StoreError values, pairing each kind with the fixed prefix that its message text begins
 * with.
 */
#include "db/store_error.hpp"

namespace db {

StoreError engine_error(std::string_view engine_text) {
  return StoreError{StoreError::Kind::Engine, "Database error: " + std::string(engine_text)};
}

StoreError join_error(const runtime::JoinError& error) {
  return StoreError{StoreError::Kind::Join, "Task join error: " + error.text()};
}
}  // namespace db
