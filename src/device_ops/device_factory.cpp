/*
 * Keeps one process-wide DeviceFactory behind a mutex. Installing replaces all its functions
 * together, and reading returns a copy, so callers run them without holding the lock.
 */
#include "device_ops/device_factory.hpp"

#include <mutex>
#include <utility>

namespace device_ops {

namespace {

struct InstalledFactory {
  std::mutex mutex;
  DeviceFactory factory;
};

InstalledFactory& installed() {
  static InstalledFactory instance;
  return instance;
}

}  // namespace

void install_device_factory(DeviceFactory factory) {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.factory = std::move(factory);
}

DeviceFactory installed_device_factory() {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  return slot.factory;
}

}  // namespace device_ops
