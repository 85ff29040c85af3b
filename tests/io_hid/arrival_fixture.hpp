#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../runtime/test_support.hpp"
#include "fake_devices.hpp"
#include "io_hid/device_connect.hpp"
#include "monitoring_items.hpp"
#include "runtime/runtime.hpp"

namespace hid_test {

inline hid::HidDevice hid_device(std::string path, std::uint32_t vendor_id = 0x1234,
                                 std::uint32_t product_id = 0x5678, std::uint32_t usage_page = 1,
                                 std::uint32_t usage = 6,
                                 std::optional<std::int32_t> interface_number = 0,
                                 std::uint64_t locked_by = 0) {
  hid::HidDevice device;
  device.set_path(std::move(path));
  device.set_vendor_id(vendor_id);
  device.set_product_id(product_id);
  device.set_usage_page(usage_page);
  device.set_usage(usage);
  // None leaves the field unset, which the matching code tells apart from interface 0.
  if (interface_number) device.set_interface_number(*interface_number);
  device.set_locked_by_client_id(locked_by);
  return device;
}

inline ondara_manager::OndaraReport report(std::uint32_t id, std::uint32_t count, int type) {
  ondara_manager::OndaraReport entry;
  entry.set_report_id(id);
  entry.set_report_count(count);
  entry.set_report_type(static_cast<ondara_manager::ReportType>(type));
  return entry;
}

// A filter that names hid_device()'s defaults unless told otherwise.
inline ondara_manager::OndaraDeviceFilter device_filter(
    int device_type, std::optional<std::int32_t> interface_number = 0,
    std::uint32_t vendor_id = 0x1234, std::uint32_t product_id = 0x5678,
    std::uint32_t usage_page = 1, std::uint32_t usage = 6) {
  ondara_manager::OndaraDeviceFilter filter;
  // The cast lets a test pass any integer, such as -2, and not just a named kind.
  filter.set_device_type(static_cast<ondara_manager::DeviceType>(device_type));
  filter.set_vendor_id(vendor_id);
  filter.set_product_id(product_id);
  filter.set_usage_page(usage_page);
  filter.set_usage(usage);
  if (interface_number) filter.set_interface_number(*interface_number);
  *filter.add_reports() = report(0, 64, ondara_manager::Feature);
  return filter;
}

// Fresh state, a registry and a loop check of their own, and a factory of
// fake devices named "<kind>@<path>" that record into one log.
class ArrivalFixture : public ::testing::Test {
 protected:
  ArrivalFixture() {
    context_.hid_state = runtime::make_shared_cell(shared::HidState{});
    context_.registry = runtime::make_shared_cell(device_ops::DeviceRegistry{});
    context_.loop_check = runtime::make_shared_cell(false);
    context_.factory.usb = [this](device_ops::DeviceInfo info) {
      auto device = std::make_shared<FakeUsb>("usb@" + info.path, log_, usb_id_, usb_mode_);
      if (hold_usb_id_) device->id_gate.closed = true;
      const std::lock_guard lock(made_mutex_);
      made_.info = std::move(info);
      made_.usb = device;
      return device;
    };
    context_.factory.dongle = [this](device_ops::DeviceInfo info) { return kind("dongle", info); };
    context_.factory.ble = [this](device_ops::DeviceInfo info) { return kind("ble", info); };
    context_.factory.vendor = [this](device_ops::DeviceInfo info) {
      auto device = std::make_shared<FakeVendor>("vendor@" + info.path, log_);
      if (hold_vendor_listener_) device->listener_gate.closed = true;
      const std::lock_guard lock(made_mutex_);
      made_.info = std::move(info);
      made_.vendor = device;
      return device;
    };
  }

  std::shared_ptr<FakeKind> kind(const std::string& name, const device_ops::DeviceInfo& info) {
    auto device = std::make_shared<FakeKind>(name + "@" + info.path, log_);
    if (hold_start_) device->start_gate.closed = true;
    const std::lock_guard lock(made_mutex_);
    made_.info = info;
    made_.kind = device;
    return device;
  }

  // The factory's last device of each sort and the last info it was given.
  std::shared_ptr<FakeUsb> last_usb() const { return made().usb; }
  std::shared_ptr<FakeKind> last_kind() const { return made().kind; }
  std::shared_ptr<FakeVendor> last_vendor() const { return made().vendor; }
  std::optional<device_ops::DeviceInfo> made_info() const { return made().info; }

  void set_filters(std::vector<ondara_manager::OndaraDeviceFilter> filters) {
    // The lambda captures nothing and takes its data as parameters, because a coroutine copies
    // those into its own frame.
    runtime_.block_on([](auto lock, auto list) -> runtime::Task<void> {
      auto state = co_await lock->write();
      state->device_filters = std::move(list);
    }(context_.hid_state, std::move(filters)));
  }

  void set_loop_check(bool value) {
    runtime_.block_on([](auto lock, bool set) -> runtime::Task<void> {
      auto flag = co_await lock->write();
      *flag = set;
    }(context_.loop_check, value));
  }

  void put(const std::string& path, std::shared_ptr<device_ops::QxDeviceOps> device) {
    runtime_.block_on([](auto lock, std::string key, auto entry) -> runtime::Task<void> {
      auto map = co_await lock->write();
      (*map)[key] = std::move(entry);
    }(context_.registry, path, std::move(device)));
  }

  std::shared_ptr<device_ops::QxDeviceOps> registered(const std::string& path) {
    return runtime_.block_on(
        [](auto lock, std::string key) -> runtime::Task<std::shared_ptr<device_ops::QxDeviceOps>> {
          auto map = co_await lock->read();
          const auto entry = map->find(key);
          co_return entry == map->end() ? nullptr : entry->second;
        }(context_.registry, path));
  }

  std::size_t registry_size() {
    return runtime_.block_on([](auto lock) -> runtime::Task<std::size_t> {
      auto map = co_await lock->read();
      co_return map->size();
    }(context_.registry));
  }

  // Returns only when the arrival has finished. With a closed gate it would never return, so tests
  // that hold a device spawn attach_device instead.
  void attach(const hid::HidDevice& device) {
    runtime_.block_on(io_hid::attach_device(context_, device));
  }

  runtime::Runtime runtime_{2};
  CallLog log_;
  io_hid::DeviceContext context_;
  std::optional<std::uint32_t> usb_id_ = 7;
  shared::LightMode usb_mode_ = shared::LightMode::Music;
  bool hold_usb_id_ = false;
  bool hold_start_ = false;
  bool hold_vendor_listener_ = false;

 private:
  // What the factory made: written on a runtime worker while the test
  // thread looks at it.
  struct Made {
    std::optional<device_ops::DeviceInfo> info;
    std::shared_ptr<FakeUsb> usb;
    std::shared_ptr<FakeKind> kind;
    std::shared_ptr<FakeVendor> vendor;
  };
  Made made() const {
    const std::lock_guard lock(made_mutex_);
    return made_;
  }

  mutable std::mutex made_mutex_;
  Made made_;
};

}  // namespace hid_test
