/*
 * Holds the fixed tables of the companion services and connects their clients. A caller looks up
 * the endpoint or executable by service type, then gives the endpoint to connect_service_client,
 * which opens a channel and wraps it in the client struct of that type. The variant's alternative
 * is then the only record of which service is behind the channel.
 */
#include "shared/clients.hpp"

#include <optional>
#include <utility>

#include "rpc/client/channel.hpp"

namespace shared {

namespace {

// The client variant of `type` over `channel`; none for a type without one.
std::optional<ServiceClient> client_of(ServiceType type, std::shared_ptr<rpc::Channel> channel) {
  switch (type) {
    case ondara_manager::Rhythm:
      return RhythmServiceClient{std::move(channel)};
    case ondara_manager::CommonHid:
      return HidServiceClient{std::move(channel)};
    case ondara_manager::ScreenCapture:
      return ScreenServiceClient{std::move(channel)};
    case ondara_manager::SystemInfo:
      return SystemInfoServiceClient{std::move(channel)};
    default:
      return std::nullopt;
  }
}

}  // namespace

const ServiceEndpoints& service_endpoints() {
  static const ServiceEndpoints endpoints{
      {ondara_manager::Rhythm, "http://127.0.0.1:3839"},
      {ondara_manager::ScreenCapture, "http://127.0.0.1:3840"},
      {ondara_manager::SystemInfo, "http://127.0.0.1:3850"},
      {ondara_manager::CommonHid, "http://127.0.0.1:3838"},
  };
  return endpoints;
}

// KeyboardMonitor has an executable here although it has neither an endpoint nor a client: it can
// be named for starting but not connected to.
std::string_view service_executable(ServiceType type) {
  switch (type) {
    case ondara_manager::Rhythm:
      return "beat_host.exe";
    case ondara_manager::ScreenCapture:
      return "frame_host.exe";
    case ondara_manager::SystemInfo:
      return "sysstat_host.exe";
    case ondara_manager::KeyboardMonitor:
      return "keywatch_host.exe";
    case ondara_manager::CommonHid:
      return "hidbridge_host.exe";
    default:
      return {};
  }
}

std::string debug(ServiceType type) {
  // ServiceType_Name gives an empty string for a number outside the enum, so such a value is
  // written as its number.
  if (ondara_manager::ServiceType_IsValid(type)) return ondara_manager::ServiceType_Name(type);
  return std::to_string(static_cast<int>(type));
}

runtime::Task<std::expected<ServiceClient, std::string>> connect_service_client(
    ServiceType type, std::string endpoint) {
  // Tries the type with a null channel first, so a type without a client fails before any
  // connection is made. This also makes the dereference at the end valid.
  if (!client_of(type, nullptr))
    co_return std::unexpected(std::string(rpc::TransportError::text()));
  auto channel = co_await rpc::Channel::connect(std::move(endpoint));
  if (!channel) co_return std::unexpected(std::string(channel.error().text()));
  co_return *client_of(type, std::move(*channel));
}

}  // namespace shared
