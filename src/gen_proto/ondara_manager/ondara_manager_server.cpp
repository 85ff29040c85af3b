#include "gen_proto/ondara_manager/ondara_manager_server.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "gen_proto/ondara_manager/method_adapter.hpp"

namespace gen_proto::ondara_manager {

namespace {

// The paths in kMethods all start with this prefix; one that did not would never be matched, since
// the router sends only this prefix here.
constexpr std::string_view kRoute = "/ondara_manager.OndaraManager/";

struct Method {
  std::string_view path;
  MethodAdapter adapter;
};

using M = OndaraManager;

// In service order.
constexpr std::array<Method, 18> kMethods{{
    {"/ondara_manager.OndaraManager/ControlService", &serve_unary<&M::control_service>},
    {"/ondara_manager.OndaraManager/SetAutostart", &serve_unary<&M::set_autostart>},
    {"/ondara_manager.OndaraManager/GetAutostart", &serve_unary<&M::get_autostart>},
    {"/ondara_manager.OndaraManager/InsertDb", &serve_unary<&M::insert_db>},
    {"/ondara_manager.OndaraManager/DeleteItemFromDb", &serve_unary<&M::delete_item_from_db>},
    {"/ondara_manager.OndaraManager/GetItemFromDb", &serve_unary<&M::get_item_from_db>},
    {"/ondara_manager.OndaraManager/GetAllKeysFromDb", &serve_unary<&M::get_all_keys_from_db>},
    {"/ondara_manager.OndaraManager/GetAllValuesFromDb", &serve_unary<&M::get_all_values_from_db>},
    {"/ondara_manager.OndaraManager/ControlFeature", &serve_unary<&M::control_feature>},
    {"/ondara_manager.OndaraManager/IsRunning", &serve_unary<&M::is_running>},
    {"/ondara_manager.OndaraManager/ControlDeviceLoopCheckStatus",
     &serve_unary<&M::control_device_loop_check_status>},
    {"/ondara_manager.OndaraManager/ControlAllDeviceLoopCheckStatus",
     &serve_unary<&M::control_all_device_loop_check_status>},
    {"/ondara_manager.OndaraManager/ControlDeviceLight", &serve_unary<&M::control_device_light>},
    {"/ondara_manager.OndaraManager/StartClientMonitoring", &serve_client_monitoring},
    {"/ondara_manager.OndaraManager/GetVersion", &serve_unary<&M::get_version>},
    {"/ondara_manager.OndaraManager/KillProcessOnPort", &serve_unary<&M::kill_process_on_port>},
    {"/ondara_manager.OndaraManager/AddDeviceFilter", &serve_unary<&M::add_device_filter>},
    {"/ondara_manager.OndaraManager/Shutdown", &serve_unary<&M::shutdown>},
}};

}  // namespace

OndaraManagerServer::OndaraManagerServer(std::shared_ptr<const OndaraManager> handlers)
    : handlers_(std::move(handlers)) {}

// Not a coroutine: the method's call keeps no frame of the dispatch alive.
runtime::Task<void> OndaraManagerServer::call(rpc::ServerCall& call) {
  const std::string_view path = call.head().path();
  for (const auto& method : kMethods) {
    if (method.path == path) return method.adapter(handlers_, call);
  }
  return unimplemented_method_response(call);
}

runtime::Task<void> unimplemented_method_response(rpc::ServerCall& call) {
  co_await rpc::send_unimplemented_method(call);
}

std::shared_ptr<rpc::Router> register_service_route(std::shared_ptr<OndaraManagerServer> server) {
  auto router = std::make_shared<rpc::Router>();
  router->add_route(std::string(kRoute), std::move(server));
  return router;
}

}  // namespace gen_proto::ondara_manager
