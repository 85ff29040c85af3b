#include "shared/session_manager.hpp"

#include <fmt/format.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "runtime/console_line.hpp"

namespace shared {

namespace {

// Makes a random UUID in its 36-character text form, the form that is stored and later compared.
std::string new_session_id() {
  // The generator is not thread-safe; one per worker thread.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace

SessionManager::SessionManager()
    : sessions_(std::make_shared<Sessions>()),
      transitions_(std::make_shared<runtime::Mutex<DeviceRestart>>()) {}

NewSession SessionManager::create_session() const {
  std::uint64_t client_id = 0;
  {
    std::lock_guard hold(sessions_->mutex);
    client_id = sessions_->next_client_id++;
  }
  std::string session_id = new_session_id();
  {
    std::lock_guard hold(sessions_->mutex);
    sessions_->by_session_id.insert_or_assign(session_id, Session{session_id, client_id});
    sessions_->session_id_of.insert_or_assign(client_id, session_id);
  }
  runtime::print_line(
      fmt::format("[SessionManager] ✅ New session created with client_id: {}, session_id: {}",
                  client_id, session_id));
  return NewSession{client_id, std::move(session_id)};
}

std::optional<std::uint64_t> SessionManager::validate_session(std::string_view session_id) const {
  std::shared_lock hold(sessions_->mutex);
  const auto found = sessions_->by_session_id.find(std::string(session_id));
  if (found == sessions_->by_session_id.end()) return std::nullopt;
  return found->second.client_id;
}

bool SessionManager::destroy_session(std::uint64_t client_id) const {
  runtime::print_line(
      fmt::format("[SessionManager] 🔍 Starting destroy_session for client_id: {}", client_id));
  std::lock_guard hold(sessions_->mutex);
  const auto found = sessions_->session_id_of.find(client_id);
  if (found == sessions_->session_id_of.end()) {
    runtime::print_line(fmt::format(
        "[SessionManager] ❌ Attempted to destroy non-existent session client_id: {}", client_id));
    return false;
  }
  sessions_->by_session_id.erase(found->second);
  sessions_->session_id_of.erase(found);
  runtime::print_line(
      fmt::format("[SessionManager] ✅ Session removed for client_id: {}", client_id));
  return sessions_->by_session_id.empty();
}

bool SessionManager::is_empty() const {
  std::shared_lock hold(sessions_->mutex);
  return sessions_->by_session_id.empty();
}

}  // namespace shared
