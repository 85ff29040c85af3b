/*
 * Starts or stops one feature for a client with an open session. A bad session or an undefined
 * feature number ends the call with an rpc status, whereas a start or stop that fails still gives
 * a normal reply.
 */
#include <expected>
#include <string>
#include <utility>

#include "features/open_close_controller.hpp"
#include "server/my_ondara_manager.hpp"

namespace server {

Outcome<pb::ControlFeatureResponse> MyOndaraManager::control_feature(
    pb::ControlFeatureRequest request) const {
  if (auto session = co_await validate_session(request.session_id()); !session) {
    co_return std::unexpected(std::move(session.error()));
  }
  if (!pb::FeatureType_IsValid(request.feature())) {
    co_return std::unexpected(rpc::Status::invalid_argument("Invalid feature type"));
  }
  const auto control = features::FeatureControl::process_wide();
  std::expected<std::string, std::string> outcome;
  if (request.start()) {
    outcome = co_await features::start_feature(control, request.feature());
  } else {
    outcome = co_await features::stop_feature(control, request.feature());
  }
  pb::ControlFeatureResponse reply;
  reply.set_success(outcome.has_value());
  // Both sides of the expected hold text, so the message is the value on success and the error on
  // failure.
  reply.set_message(outcome ? std::move(*outcome) : std::move(outcome.error()));
  co_return reply;
}

}  // namespace server
