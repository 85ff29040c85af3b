#include "shared/session_manager.hpp"

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "runtime/console_line.hpp"

namespace shared {

namespace {

std::string new_session_id() {
  // The generator is not thread-safe; one per worker thread.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

SessionManager::SessionManager()
    : sessions_(std::make_shared<runtime::RwLock<std::unordered_map<std::string, Session>>>()),
      next_client_id_(std::make_shared<runtime::RwLock<std::uint64_t>>(1)),
      transitions_(std::make_shared<runtime::Mutex<DeviceRestart>>()) {}

rpc::Status invalid_session_status() {
  return rpc::Status::invalid_argument("The provided client session ID is invalid or has expired.");
}

runtime::Task<NewSession> SessionManager::create_session() const {
  std::uint64_t client_id = 0;
  {
    auto counter = co_await next_client_id_->write();
    client_id = *counter;
    *counter = client_id + 1;
  }
  std::string session_id = new_session_id();
  {
    auto sessions = co_await sessions_->write();
    sessions->insert_or_assign(session_id, Session{session_id, client_id});
  }
  runtime::print_line(
      fmt::format("[SessionManager] ✅ New session created with client_id: {}, session_id: {}",
                  client_id, session_id));
  co_return NewSession{client_id, std::move(session_id)};
}

runtime::Task<std::expected<std::uint64_t, rpc::Status>> SessionManager::validate_session(
    std::string_view session_id) const {
  auto sessions = co_await sessions_->read();
  auto found = sessions->find(std::string(session_id));
  if (found == sessions->end()) co_return std::unexpected(invalid_session_status());
  co_return found->second.client_id;
}

runtime::Task<void> SessionManager::destroy_session(std::uint64_t client_id) const {
  runtime::print_line(
      fmt::format("[SessionManager] 🔍 Starting destroy_session for client_id: {}", client_id));
  auto sessions = co_await sessions_->write();
  for (auto it = sessions->begin(); it != sessions->end(); ++it) {
    if (it->second.client_id == client_id) {
      sessions->erase(it);
      runtime::print_line(fmt::format("[SessionManager] ✅ Session removed for client_id: {}", client_id));
      co_return;
    }
  }
  runtime::print_line(fmt::format(
      "[SessionManager] ❌ Attempted to destroy non-existent session client_id: {}", client_id));
}

runtime::Task<bool> SessionManager::is_empty() const {
  auto sessions = co_await sessions_->read();
  co_return sessions->empty();
}

}  // namespace shared
