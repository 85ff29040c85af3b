/*
 * Builds a one-line text for a status: the numeric code picks a fixed sentence from a table, and
 * the message and metadata follow in quoted form only when there are any.
 */
#include "rpc/client/status_text.hpp"

#include <array>

#include "runtime/quote.hpp"

namespace rpc {

namespace {

// Indexed by the numeric status code, so the order must not change: entry 0 is success and entry
// 13 "Internal error".
constexpr std::array<std::string_view, 17> kDescriptions = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

}  // namespace

std::string_view code_description(StatusCode code) {
  auto index = static_cast<std::size_t>(code);
  // A code past the table, such as 17, reads as entry 2, "Unknown error", instead of indexing out
  // of bounds.
  return index < kDescriptions.size() ? kDescriptions[index] : kDescriptions[2];
}

std::string status_text(const Status& status) {
  std::string text = "status: '";
  text += code_description(status.code);
  text += '\'';
  if (!status.message.empty()) {
    text += ", self: ";
    text += runtime::quote(status.message);
  }
  if (!status.metadata.empty()) {
    text += ", metadata: {";
    bool first = true;
    // Pairs keep their stored order, repeated names included; `first` puts a comma between pairs
    // only, so two pairs give one comma.
    for (const auto& [name, value] : status.metadata) {
      if (!first) text += ", ";
      first = false;
      text += runtime::quote(name);
      text += ": ";
      text += runtime::quote(value);
    }
    text += '}';
  }
  return text;
}

}  // namespace rpc
