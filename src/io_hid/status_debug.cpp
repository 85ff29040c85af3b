/*
 * Turns an RPC status into diagnostic text: the code becomes a name by table lookup, then the
 * shared struct formatter joins it with the message and metadata.
 */
#include "io_hid/status_debug.hpp"

#include <array>
#include <string_view>

#include "shared/debug_form.hpp"

namespace io_hid {

namespace {

// The position is the numeric code, so the order must stay: code 5 gives "NotFound".
constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

}  // namespace

std::string status_debug(const rpc::Status& status) {
  const auto code = static_cast<std::size_t>(status.code);
  // A code of 17 or more has no entry and is shown as its number.
  const std::string name =
      code < kCodeNames.size() ? std::string(kCodeNames[code]) : shared::debug(code);
  return shared::DebugStruct("Status")
      .raw_field("code", name)
      .field("message", status.message)
      .field("metadata", status.metadata)
      .finish();
}

}  // namespace io_hid
