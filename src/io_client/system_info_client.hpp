#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "io_client/client_slot.hpp"
#include "rpc/status.hpp"
#include "systeminfo.pb.h"

namespace io_client {

// The system-info sync feature's client of systeminfo.SystemInfoService.
class SystemInfoClient : public ClientComponent<SystemInfoClient, shared::SystemInfoServiceClient> {
 public:
  static constexpr ondara_manager::ServiceType kServiceType = ondara_manager::SystemInfo;
  static constexpr SlotLines kLines{
      .already_has = "[SystemInfoClient] ✅ SYSTEM INFO GRPC Already Has Client",
      .connected = "[SystemInfoClient] ✅ SYSTEM INFO GRPC Connected",
      .failed_to_connect = "[SystemInfoClient] ❌ SYSTEM INFO GRPC Failed to Connect",
      .not_available =
          "[SystemInfoClient] ⚠️ SYSTEM INFO GRPC Client not available in ACTIVE_CLIENTS yet",
      .miss_head = "[SystemInfoClient] ❌",
      .miss_tail = "SYSTEM INFO GRPC Failed to Get Client",
  };

  // The system report, printed; nullopt without a client; or the status of a
  // failed GetSystemInfo call, printed on standard error. The caller holds
  // the slot for reading.
  runtime::Task<std::expected<std::optional<systeminfo::SystemInfoReply>, rpc::Status>> get_info()
      const;
};

using SystemInfoClientSlot = ClientSlot<SystemInfoClient>;

// SYSTEM_INFO_CLIENT: the system-info sync feature's slot, empty until its
// first connect.
const SystemInfoClientSlot& system_info_client();

}  // namespace io_client
