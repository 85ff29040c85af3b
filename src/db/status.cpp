/*
 * Builds the Internal statuses shared by the store operations, each a fixed prefix before the
 * error's own text.
 */
#include "db/status.hpp"

#include <string>

namespace db {

rpc::Status database_error_status(std::string_view store_error) {
  return rpc::Status::internal("Database error: " + std::string(store_error));
}

rpc::Status join_error_status(const runtime::JoinError& error) {
  return rpc::Status::internal("Task join error: " + error.text());
}

}  // namespace db
