/*
 * Declares the service object whose methods answer the management calls. They are coroutines that
 * share one ManagerContext, and those that act on services, features, devices or filters begin
 * with validate_session and stop there if it fails. is_running, get_version,
 * start_client_monitoring and shutdown take an Empty request, which has no session id to check.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "gen_proto/ondara_manager/ondara_manager_service.hpp"
#include "server/manager_context.hpp"

namespace server {

namespace pb = ::ondara_manager;
using gen_proto::ondara_manager::ClientMonitoringStream;
using gen_proto::ondara_manager::Outcome;

// The handlers of ondara_manager.OndaraManager.
class MyOndaraManager final : public gen_proto::ondara_manager::OndaraManager {
 public:
  explicit MyOndaraManager(ManagerContext context);

  // The client id of the open session `session_id`, or InvalidArgument; prints
  // one console line either way.
  runtime::Task<std::expected<std::uint64_t, rpc::Status>> validate_session(
      std::string_view session_id) const;

  // Handlers take their request by value: it then lives in the coroutine's frame, and views into
  // it, such as the session id given to validate_session, stay valid across suspensions.
  Outcome<pb::ControlServiceResponse> control_service(
      pb::ControlServiceRequest request) const override;
  Outcome<pb::SetAutostartResponse> set_autostart(pb::SetAutostartRequest request) const override;
  Outcome<pb::GetAutostartResponse> get_autostart(pb::GetAutostartRequest request) const override;
  Outcome<pb::InsertDbResponse> insert_db(pb::InsertDbRequest request) const override;
  Outcome<pb::DeleteItemResponse> delete_item_from_db(pb::DeleteItemRequest request) const override;
  Outcome<pb::GetItemResponse> get_item_from_db(pb::GetItemRequest request) const override;
  Outcome<pb::GetAllResponse> get_all_keys_from_db(pb::GetAllRequest request) const override;
  Outcome<pb::GetAllResponse> get_all_values_from_db(pb::GetAllRequest request) const override;
  Outcome<pb::ControlFeatureResponse> control_feature(
      pb::ControlFeatureRequest request) const override;
  Outcome<pb::Empty> is_running(pb::Empty request) const override;
  Outcome<pb::ControlDeviceResponse> control_device_loop_check_status(
      pb::ControlDeviceLoopCheckStatusInfo request) const override;
  Outcome<pb::ControlDeviceResponse> control_all_device_loop_check_status(
      pb::ControlDeviceLoopCheckStatusInfo request) const override;
  Outcome<pb::ControlDeviceResponse> control_device_light(
      pb::ControlDeviceLightInfo request) const override;
  // Succeeds with a stream of items, where the other calls give a single message.
  Outcome<ClientMonitoringStream> start_client_monitoring(pb::Empty request) const override;
  Outcome<pb::GetVersionResponse> get_version(pb::Empty request) const override;
  Outcome<pb::KillProcessOnPortResponse> kill_process_on_port(
      pb::KillProcessOnPortRequest request) const override;
  // Replies only after the HID update has ended, not as soon as the filters are stored.
  Outcome<pb::AddDeviceFilterResponse> add_device_filter(
      pb::AddDeviceFilterRequest request) const override;
  // Replies first; a detached task ends the process about 100 ms later.
  Outcome<pb::ShutdownResponse> shutdown(pb::Empty request) const override;

 private:
  // The session check, then the check that `db_path` names a store.
  runtime::Task<std::expected<void, rpc::Status>> check_store_request(
      std::string_view session_id, std::string_view db_path) const;

  // The const handlers can still change sessions, flag and devices, because const covers the
  // shared pointers here and not the locked state they lead to.
  ManagerContext context_;
};

}  // namespace server
