/*
 * Puts a JoinError into words, testing cancellation first and quoting a panic's message so that
 * its line breaks show escaped.
 */
#include "runtime/join_error.hpp"

#include <fmt/format.h>

#include "runtime/quote.hpp"

namespace runtime {

std::string JoinError::text() const {
  if (cancelled_) return fmt::format("task {} was cancelled", id_);
  if (message_) return fmt::format("task {} panicked with message {}", id_, quote(*message_));
  return fmt::format("task {} panicked", id_);
}

}  // namespace runtime
