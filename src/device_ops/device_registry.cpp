/*
 * Holds the process's single device registry in a function-local static, whose initialisation is
 * thread-safe.
 */
#include "device_ops/device_registry.hpp"

namespace device_ops {

const runtime::Shared<DeviceRegistry>& device_registry() {
  static const auto lock = runtime::make_shared_cell(DeviceRegistry{});
  return lock;
}

}  // namespace device_ops
