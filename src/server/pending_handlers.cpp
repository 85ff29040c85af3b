#include "server/my_ondara_manager.hpp"

namespace server {

// The filter method comes with later work; until then it answers this once
// its request has decoded.
namespace {

rpc::Status not_built_yet() {
  return rpc::Status::unimplemented("not built yet");
}

}  // namespace

Outcome<pb::AddDeviceFilterResponse> MyOndaraManager::add_device_filter(
    pb::AddDeviceFilterRequest) const {
  co_return std::unexpected(not_built_yet());
}

}  // namespace server
