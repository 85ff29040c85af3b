#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace runtime {

// Why a task gave no value: it was cancelled, or it panicked (an exception
// escaped it), with the panic's message when it left one.
class JoinError {
 public:
  static JoinError cancelled(std::uint64_t id) { return JoinError(id, true, std::nullopt); }
  static JoinError panicked(std::uint64_t id, std::optional<std::string> message) {
    return JoinError(id, false, std::move(message));
  }

  std::uint64_t id() const { return id_; }
  bool is_cancelled() const { return cancelled_; }
  bool is_panic() const { return !cancelled_; }
  const std::optional<std::string>& panic_message() const { return message_; }

  // "task N panicked with message \"…\"" (the message in its debug form),
  // "task N panicked" or "task N was cancelled".
  std::string text() const;

 private:
  JoinError(std::uint64_t id, bool cancelled, std::optional<std::string> message)
      : id_(id), cancelled_(cancelled), message_(std::move(message)) {}

  std::uint64_t id_;
  bool cancelled_;
  std::optional<std::string> message_;
};

}  // namespace runtime
