#include "io_hid/device_connect.hpp"

#include <utility>
#include <vector>

namespace io_hid {

DeviceContext process_devices() {
  return DeviceContext{
      .hid_state = shared::hid_state(),
      .registry = device_ops::device_registry(),
      .loop_check = shared::device_loop_check(),
      .factory = device_ops::installed_device_factory(),
  };
}

runtime::Task<bool> get_device_loop_check(runtime::Shared<bool> loop_check) {
  auto guard = co_await loop_check->read();
  co_return *guard;
}

runtime::Task<void> register_device(runtime::Shared<device_ops::DeviceRegistry> registry,
                                    std::string path,
                                    std::shared_ptr<device_ops::QxDeviceOps> device) {
  auto map = co_await registry->write();
  auto& entry = (*map)[std::move(path)];
  auto older = std::exchange(entry, std::move(device));
  if (older) co_await older->destroy();
}

runtime::Task<void> detach_device(const DeviceContext& context, const hid::HidDevice& device) {
  auto map = co_await context.registry->write();
  auto entry = map->find(device.path());
  if (entry == map->end()) co_return;
  auto removed = std::move(entry->second);
  map->erase(entry);
  co_await removed->destroy();
}

runtime::Task<void> remove_all_devices(runtime::Shared<device_ops::DeviceRegistry> registry) {
  std::vector<std::string> paths;
  {
    auto map = co_await registry->read();
    for (const auto& entry : *map) paths.push_back(entry.first);
  }
  std::vector<std::shared_ptr<device_ops::QxDeviceOps>> removed;
  {
    auto map = co_await registry->write();
    for (const auto& path : paths) {
      auto entry = map->find(path);
      if (entry == map->end()) continue;
      removed.push_back(std::move(entry->second));
      map->erase(entry);
    }
  }
  for (auto& device : removed) {
    co_await device->destroy();
    device.reset();
  }
}

}  // namespace io_hid
