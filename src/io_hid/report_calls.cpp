#include "io_hid/report_calls.hpp"

#include <utility>

#include "io_hid/hid_client.hpp"
#include "rpc/client/status_text.hpp"
#include "runtime/console_line.hpp"

namespace io_hid {

namespace {

// Serves the three request types that share these four setters; the listen request carries no data
// and is filled by hand.
template <class Request>
Request report_request(std::string path, std::string data, bool flag, std::string session_id) {
  Request request;
  request.set_path(std::move(path));
  request.set_data(std::move(data));
  request.set_flag(flag);
  request.set_session_id(std::move(session_id));
  return request;
}

void print_failure(std::string_view line, const rpc::Status& status) {
  runtime::print_line(std::string(line) + rpc::status_text(status));
}

}  // namespace

runtime::Task<std::optional<shared::HidServiceClient>> get_hid_client(
    const shared::HidState& state) {
  auto client = co_await state.client->read();
  // The copy is made while the slot's guard is alive, and the caller then works without that lock.
  co_return *client;
}

runtime::Task<std::optional<std::pair<shared::HidServiceClient, std::string>>>
get_client_and_session_id(const shared::HidState& state) {
  // Each frame of the lighting loop comes here: a free lock is taken
  // without a coroutine of its own.
  std::optional<shared::HidServiceClient> client;
  {
    auto slot = state.client->try_read();
    if (!slot) slot.emplace(co_await state.client->read());
    client = **slot;
  }
  if (!client) {
    runtime::eprint_line("❌ HID GRPC Failed to Get Client");
    co_return std::nullopt;
  }
  std::optional<std::string> session_id;
  {
    auto slot = state.session_id->try_read();
    if (!slot) slot.emplace(co_await state.session_id->read());
    session_id = **slot;
  }
  if (!session_id) {
    runtime::eprint_line("❌ HID GRPC Failed to Get Session ID");
    co_return std::nullopt;
  }
  co_return std::pair(std::move(*client), std::move(*session_id));
}

runtime::Task<std::optional<InputReportStream>> bridge_listen_to_reports(
    const shared::HidState& state, std::string path, bool flag) {
  auto ids = co_await get_client_and_session_id(state);
  if (!ids) co_return std::nullopt;
  hid::ListenToReportsRequest request;
  request.set_path(std::move(path));
  request.set_flag(flag);
  // Moves the session id alone out of the pair; the client in `first` is still intact for the call
  // below.
  request.set_session_id(std::move(ids->second));
  auto stream = co_await call_listen_to_reports(std::move(ids->first), std::move(request));
  if (!stream) {
    print_failure("❌ HID GRPC Failed to Listen to Reports: ", stream.error());
    co_return std::nullopt;
  }
  co_return std::move(*stream);
}

runtime::Task<bool> bridge_write(const shared::HidState& state, std::string path, std::string data,
                                 bool flag) {
  auto ids = co_await get_client_and_session_id(state);
  if (!ids) co_return false;
  auto request = report_request<hid::WriteRequest>(std::move(path), std::move(data), flag,
                                                   std::move(ids->second));
  const auto reply = co_await call_write(std::move(ids->first), std::move(request));
  if (!reply) print_failure("❌ HID GRPC Failed to Write: ", reply.error());
  // Success means that a reply arrived and decoded; its content is not looked at.
  co_return reply.has_value();
}

runtime::Task<bool> bridge_send_feature_report(const shared::HidState& state, std::string path,
                                               std::string data, bool flag) {
  auto ids = co_await get_client_and_session_id(state);
  if (!ids) co_return false;
  auto request = report_request<hid::SendFeatureReportRequest>(std::move(path), std::move(data),
                                                               flag, std::move(ids->second));
  const auto reply = co_await call_send_feature_report(std::move(ids->first), std::move(request));
  if (!reply) print_failure("❌ HID GRPC Failed to Send Feature Report: ", reply.error());
  co_return reply.has_value();
}

runtime::Task<std::optional<std::vector<std::uint8_t>>> bridge_get_feature_report(
    const shared::HidState& state, std::string path, std::string data, bool flag) {
  auto ids = co_await get_client_and_session_id(state);
  if (!ids) co_return std::nullopt;
  auto request = report_request<hid::GetFeatureReportRequest>(std::move(path), std::move(data),
                                                              flag, std::move(ids->second));
  const auto reply = co_await call_get_feature_report(std::move(ids->first), std::move(request));
  if (!reply) {
    print_failure("❌ HID GRPC Failed to Get Feature Report: ", reply.error());
    co_return std::nullopt;
  }
  const auto& bytes = reply->data();
  // Protobuf holds the bytes as char; the conversion to uint8_t keeps their bit patterns, so a
  // byte FF becomes 255 even where char is signed.
  co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace io_hid
