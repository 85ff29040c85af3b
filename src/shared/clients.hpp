#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "ondara_manager.pb.h"
#include "runtime/task.hpp"

// Kept incomplete here: users of a client's channel include its header.
namespace rpc {
class Channel;
}

namespace shared {

using ondara_manager::ServiceType;

// The clients of the four companions that serve gRPC. Each holds the channel
// to its companion; copies share it.
struct RhythmServiceClient {
  std::shared_ptr<rpc::Channel> channel;
};
struct HidServiceClient {
  std::shared_ptr<rpc::Channel> channel;
};
struct ScreenServiceClient {
  std::shared_ptr<rpc::Channel> channel;
};
struct SystemInfoServiceClient {
  std::shared_ptr<rpc::Channel> channel;
};

// The connected client of one companion service: the variant says which
// service answers on its channel.
using ServiceClient = std::variant<RhythmServiceClient, HidServiceClient, ScreenServiceClient,
                                   SystemInfoServiceClient>;

// What ACTIVE_CLIENTS holds: at most one client per service type.
using ActiveClients = std::unordered_map<ServiceType, ServiceClient>;

// Where each companion serves, by service type; KeyboardMonitor has none.
using ServiceEndpoints = std::map<ServiceType, std::string>;

// SERVICE_ENDPOINTS: the companions' fixed endpoints, e.g. "http://127.0.0.1:3838"
// for CommonHid.
const ServiceEndpoints& service_endpoints();

// SERVICE_EXECUTABLES: the bare executable name of `type`, e.g.
// "hidbridge_host.exe" for CommonHid; empty for a value outside the enum.
std::string_view service_executable(ServiceType type);

// The variant name of `type` ("CommonHid"), or its number outside the enum.
std::string debug(ServiceType type);

// Connects to `endpoint` at once, in one attempt with no option set, and
// wraps the channel in the client variant of `type`. Fails with the
// connection error's short text ("transport error"), also for a type that
// has no client (KeyboardMonitor).
runtime::Task<std::expected<ServiceClient, std::string>> connect_service_client(
    ServiceType type, std::string endpoint);

}  // namespace shared
