#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "ondara_manager.pb.h"
#include "rpc/status.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace gen_proto::ondara_manager {

namespace pb = ::ondara_manager;

// One item of the StartClientMonitoring reply stream.
using ClientMonitoringItem = std::expected<pb::ClientMonitoringResponse, rpc::Status>;

// The StartClientMonitoring reply stream: the adapter sends every item as it
// arrives and drops the stream when the call ends. Whoever feeds it can learn
// that it has been dropped through a watch.
class ClientMonitoringStream {
 public:
  class Watch {
   public:
    // True once the stream has been dropped.
    bool is_closed() const { return token_.expired(); }

   private:
    friend class ClientMonitoringStream;
    explicit Watch(std::weak_ptr<const bool> token) : token_(std::move(token)) {}
    std::weak_ptr<const bool> token_;
  };

  explicit ClientMonitoringStream(runtime::Receiver<ClientMonitoringItem> receiver)
      : receiver_(std::move(receiver)), token_(std::make_shared<const bool>(true)) {}

  // The next item, or nullopt once nobody can send any more.
  runtime::Task<std::optional<ClientMonitoringItem>> next() const { return receiver_.recv(); }

  Watch watch() const { return Watch(token_); }

  // Ends the stream early: next() gives what is queued, then nullopt. Safe
  // from any thread.
  void close() const { receiver_.close(); }

 private:
  runtime::Receiver<ClientMonitoringItem> receiver_;
  std::shared_ptr<const bool> token_;
};

// A handler's outcome: its reply or the status that ends the call.
template <class T>
using Outcome = runtime::Task<std::expected<T, rpc::Status>>;

// The service ondara_manager.OndaraManager: one handler per method, each
// taking the decoded request. Handlers run concurrently and share the object.
class OndaraManager {
 public:
  virtual ~OndaraManager() = default;

  virtual Outcome<pb::ControlServiceResponse> control_service(
      pb::ControlServiceRequest request) const = 0;
  virtual Outcome<pb::SetAutostartResponse> set_autostart(
      pb::SetAutostartRequest request) const = 0;
  virtual Outcome<pb::GetAutostartResponse> get_autostart(
      pb::GetAutostartRequest request) const = 0;
  virtual Outcome<pb::InsertDbResponse> insert_db(pb::InsertDbRequest request) const = 0;
  virtual Outcome<pb::DeleteItemResponse> delete_item_from_db(
      pb::DeleteItemRequest request) const = 0;
  virtual Outcome<pb::GetItemResponse> get_item_from_db(pb::GetItemRequest request) const = 0;
  virtual Outcome<pb::GetAllResponse> get_all_keys_from_db(pb::GetAllRequest request) const = 0;
  virtual Outcome<pb::GetAllResponse> get_all_values_from_db(pb::GetAllRequest request) const = 0;
  virtual Outcome<pb::ControlFeatureResponse> control_feature(
      pb::ControlFeatureRequest request) const = 0;
  virtual Outcome<pb::Empty> is_running(pb::Empty request) const = 0;
  virtual Outcome<pb::ControlDeviceResponse> control_device_loop_check_status(
      pb::ControlDeviceLoopCheckStatusInfo request) const = 0;
  virtual Outcome<pb::ControlDeviceResponse> control_all_device_loop_check_status(
      pb::ControlDeviceLoopCheckStatusInfo request) const = 0;
  virtual Outcome<pb::ControlDeviceResponse> control_device_light(
      pb::ControlDeviceLightInfo request) const = 0;
  virtual Outcome<ClientMonitoringStream> start_client_monitoring(pb::Empty request) const = 0;
  virtual Outcome<pb::GetVersionResponse> get_version(pb::Empty request) const = 0;
  virtual Outcome<pb::KillProcessOnPortResponse> kill_process_on_port(
      pb::KillProcessOnPortRequest request) const = 0;
  virtual Outcome<pb::AddDeviceFilterResponse> add_device_filter(
      pb::AddDeviceFilterRequest request) const = 0;
  virtual Outcome<pb::ShutdownResponse> shutdown(pb::Empty request) const = 0;
};

}  // namespace gen_proto::ondara_manager
