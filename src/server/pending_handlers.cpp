#include "server/my_ondara_manager.hpp"

namespace server {

// The service, feature and filter methods come with later work; until
// then they answer this once their request has decoded.
namespace {

rpc::Status not_built_yet() {
  return rpc::Status::unimplemented("not built yet");
}

}  // namespace

Outcome<pb::ControlFeatureResponse> MyOndaraManager::control_feature(
    pb::ControlFeatureRequest) const {
  co_return std::unexpected(not_built_yet());
}

Outcome<pb::AddDeviceFilterResponse> MyOndaraManager::add_device_filter(
    pb::AddDeviceFilterRequest) const {
  co_return std::unexpected(not_built_yet());
}

}  // namespace server
