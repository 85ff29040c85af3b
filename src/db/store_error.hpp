#pragma once

#include <string>
#include <string_view>

#include "runtime/join_error.hpp"

namespace db {

// Why a store operation failed. `text` is the whole message a caller shows;
// what it echoes of the caller's `db_path` is bounded (see echo_bound).
struct StoreError {
  enum class Kind {
    // `db_path` names no store below the data directory; nothing was touched.
    RefusedPath,
    // The store could not be opened, read or written: "Database error: ...".
    Engine,
    // The blocking work did not complete normally: "Task join error: ...".
    Join,
  };

  Kind kind = Kind::Engine;
  std::string text;
};

// "Database error: " and the engine's text.
StoreError engine_error(std::string_view engine_text);

// "Task join error: " and the runtime's text for the failure.
StoreError join_error(const runtime::JoinError& error);

}  // namespace db
