/*
 * Starts or stops a service process for a client with an open session. A stop goes by the
 * request's process id, a start by its service type, and a start first looks for a recorded
 * process of that type. A failed start or stop comes back in the reply with success false, not as
 * an rpc status.
 */
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "features/open_close_controller.hpp"
#include "server/my_ondara_manager.hpp"
#include "shared/global_instances.hpp"

namespace server {

namespace {

// The process id of the first record of `type`, if one is recorded.
runtime::Task<std::optional<std::uint32_t>> recorded_pid_of(
    const features::ServiceSupervision& supervision, shared::ServiceType type) {
  // The read lock lasts until this coroutine returns, so the records cannot change during the
  // scan. The caller gets a copy of the pid and holds no lock.
  auto services = co_await supervision.running_services->read();
  for (const auto& [pid, record] : *services) {
    if (record.service_type == type) co_return record.handle.pid();
  }
  co_return std::nullopt;
}

}  // namespace

Outcome<pb::ControlServiceResponse> MyOndaraManager::control_service(
    pb::ControlServiceRequest request) const {
  if (auto session = co_await validate_session(request.session_id()); !session) {
    co_return std::unexpected(std::move(session.error()));
  }
  // The type must be valid for a stop too, although a stop uses only the process id.
  if (!pb::ServiceType_IsValid(request.service())) {
    co_return std::unexpected(rpc::Status::invalid_argument("Invalid service type"));
  }
  const auto type = request.service();
  const auto supervision = features::ServiceSupervision::process_wide();
  pb::ControlServiceResponse reply;

  if (!request.start()) {
    const std::uint32_t pid = request.process_id();
    auto stopped = co_await features::stop_service(supervision, pid);
    reply.set_success(stopped.has_value());
    reply.set_message(stopped ? fmt::format("Service with PID {} stopped successfully.", pid)
                              : std::move(stopped.error()));
    reply.set_process_id(pid);
    co_return reply;
  }

  // A repeated start counts as success and gives the pid already on record.
  if (auto running = co_await recorded_pid_of(supervision, type)) {
    reply.set_success(true);
    reply.set_message(fmt::format("Service {} is already running.", shared::debug(type)));
    reply.set_process_id(*running);
    co_return reply;
  }
  auto started = co_await features::start_service(supervision, type);
  reply.set_success(started.has_value());
  if (started) {
    reply.set_message(fmt::format("Service {} started successfully.", shared::debug(type)));
    reply.set_process_id(*started);
  } else {
    // process_id is left unset here, so the client reads 0.
    reply.set_message(std::move(started.error()));
  }
  co_return reply;
}

}  // namespace server
