#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
// The session operations never wait for a task: each holds the map for a
// lookup, an insertion or a removal only, so a burst of thousands of
// removals cannot form a queue that a new session or a session check would
// have to wait through.
class SessionManager {
 public:
  SessionManager();

  // Opens a session: the next client id (from 1) and a fresh random UUID v4
  // as its session id. Cannot fail.
  NewSession create_session() const;

  // The client id of the open session with exactly this id, or none.
  std::optional<std::uint64_t> validate_session(std::string_view session_id) const;

  // Removes the session of this client id, in constant time; an unknown id
  // only says so. True when this removal took the last open session.
  bool destroy_session(std::uint64_t client_id) const;

  // True when no session is open.
  bool is_empty() const;

  // Held across a whole opening (the session map, the loop-check flag and the
  // stop sweep) and across the removal that took the last session, up to the
  // start of its restart sweep, so that those always agree once it is
  // released; other removals never wait for it. It holds the restart of the
  // devices that the last removal left running, which the next opening
  // cancels instead of waiting for it.
  using DeviceRestart = std::optional<runtime::JoinHandle<void>>;
  std::shared_ptr<runtime::Mutex<DeviceRestart>> transitions_handle() const { return transitions_; }

 private:
  // The open sessions, found by session id and by client id alike, and the
  // counter of client ids.
  struct Sessions {
    std::shared_mutex mutex;
    std::unordered_map<std::string, Session> by_session_id;
    std::unordered_map<std::uint64_t, std::string> session_id_of;
    std::uint64_t next_client_id = 1;
  };

  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<runtime::Mutex<DeviceRestart>> transitions_;
};

}  // namespace shared
