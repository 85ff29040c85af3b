/*
 * Changes the loop check or the light mode of registered devices for a client with an open
 * session. Each handler validates the session, takes a read lock on the shared registry and awaits
 * the device's own operation. An unknown path is a normal reply with success false, while a bad
 * session is an rpc status.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "server/my_ondara_manager.hpp"

namespace server {

namespace {

// The wire codes run the other way round from LightMode's own values.
shared::LightMode light_mode_of(std::int32_t light) {
  // Code 0 gives Music and 1 gives Screen; 2, -1 or any other code gives Other, so no light value
  // is refused.
  switch (light) {
    case 0:
      return shared::LightMode::Music;
    case 1:
      return shared::LightMode::Screen;
    default:
      return shared::LightMode::Other;
  }
}

pb::ControlDeviceResponse device_reply(bool found) {
  pb::ControlDeviceResponse reply;
  reply.set_success(found);
  reply.set_message(found ? "OK" : "Device not found.");
  return reply;
}

}  // namespace

// Each handler keeps the registry's read lock until the device operation has
// completed, so no device is destroyed while it is being operated on.
Outcome<pb::ControlDeviceResponse> MyOndaraManager::control_device_loop_check_status(
    pb::ControlDeviceLoopCheckStatusInfo request) const {
  if (auto session = co_await validate_session(request.session_id()); !session) {
    co_return std::unexpected(std::move(session.error()));
  }
  // A read lock is enough, because the map itself stays unchanged and only the device it points to
  // is operated on.
  auto registry = co_await context_.device_registry->read();
  const auto entry = registry->find(request.device_path());
  if (entry == registry->end()) co_return device_reply(false);
  co_await entry->second->set_loop_check_status(request.is_start());
  co_return device_reply(true);
}

// Ignores the request's device_path. The devices are handled one after another, so the reply waits
// for all of them in turn; an empty registry still reports success.
Outcome<pb::ControlDeviceResponse> MyOndaraManager::control_all_device_loop_check_status(
    pb::ControlDeviceLoopCheckStatusInfo request) const {
  if (auto session = co_await validate_session(request.session_id()); !session) {
    co_return std::unexpected(std::move(session.error()));
  }
  auto registry = co_await context_.device_registry->read();
  for (const auto& [path, device] : *registry) {
    co_await device->set_loop_check_status(request.is_start());
  }
  co_return device_reply(true);
}

Outcome<pb::ControlDeviceResponse> MyOndaraManager::control_device_light(
    pb::ControlDeviceLightInfo request) const {
  if (auto session = co_await validate_session(request.session_id()); !session) {
    co_return std::unexpected(std::move(session.error()));
  }
  const auto mode = light_mode_of(request.light());
  auto registry = co_await context_.device_registry->read();
  const auto entry = registry->find(request.device_path());
  if (entry == registry->end()) co_return device_reply(false);
  co_await entry->second->set_light_mode(mode);
  co_return device_reply(true);
}

}  // namespace server
