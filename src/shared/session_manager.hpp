#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/status.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace shared {

// A user-interface session.
struct Session {
  std::string session_id;
  std::uint64_t client_id = 0;
};

// A newly opened session's ids.
struct NewSession {
  std::uint64_t client_id = 0;
  std::string session_id;
};

// The open sessions and the client-id counter. Every operation works through
// shared access, so the instance can sit behind a lock taken only for reading.
class SessionManager {
 public:
  SessionManager();

  // Opens a session: the next client id (from 1) and a fresh random UUID v4
  // as its session id. Cannot fail.
  runtime::Task<NewSession> create_session() const;

  // The client id of the open session with exactly this id, or the status
  // InvalidArgument "The provided client session ID is invalid or has expired.".
  runtime::Task<std::expected<std::uint64_t, rpc::Status>> validate_session(
      std::string_view session_id) const;

  // Removes the session of this client id; an unknown id only says so.
  runtime::Task<void> destroy_session(std::uint64_t client_id) const;

  // True when no session is open.
  runtime::Task<bool> is_empty() const;

  // Held across a whole opening (the session map, the loop-check flag and the
  // stop sweep) and a removal up to the start of its restart sweep, so that
  // those always agree once it is released. It holds the restart of the
  // devices that the last removal left running, which the next opening
  // cancels instead of waiting for it.
  using DeviceRestart = std::optional<runtime::JoinHandle<void>>;
  std::shared_ptr<runtime::Mutex<DeviceRestart>> transitions_handle() const { return transitions_; }

 private:
  std::shared_ptr<runtime::RwLock<std::unordered_map<std::string, Session>>> sessions_;
  std::shared_ptr<runtime::RwLock<std::uint64_t>> next_client_id_;
  std::shared_ptr<runtime::Mutex<DeviceRestart>> transitions_;
};

// The status of a session id that is not open.
rpc::Status invalid_session_status();

}  // namespace shared
