#include "server/error_status.hpp"

namespace server {

rpc::Status store_error_status(const db::StoreError& error) {
  const auto code = error.kind == db::StoreError::Kind::RefusedPath
                        ? rpc::StatusCode::InvalidArgument
                        : rpc::StatusCode::Internal;
  return rpc::Status(code, error.text);
}

rpc::Status autostart_error_status(const autostart::AutostartError& error) {
  return rpc::Status::internal(error.text);
}

rpc::Status join_error_status(const runtime::JoinError& error) {
  return rpc::Status::internal("Task join error: " + error.text());
}

rpc::Status invalid_session_status() {
  return rpc::Status::invalid_argument("The provided client session ID is invalid or has expired.");
}

}  // namespace server
