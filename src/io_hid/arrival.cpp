#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>
#include <vector>

#include "gen_proto/text_form.hpp"
#include "io_hid/device_connect.hpp"
#include "io_hid/filter_rules.hpp"
#include "runtime/console_line.hpp"

namespace io_hid {

namespace {

using device_ops::DeviceInfo;
using DevicePtr = std::shared_ptr<device_ops::QxDeviceOps>;

// Compares the object as well as the path, since another arrival may have filed a different device
// there. Takes the registry's read lock, so the caller must not hold that lock for writing.
runtime::Task<bool> holds(const DeviceContext& context, const std::string& path,
                          const DevicePtr& device) {
  auto map = co_await context.registry->read();
  const auto entry = map->find(path);
  co_return entry != map->end() && entry->second == device;
}

// Runs `steps`, which end by registering `device` under `path`. When they are
// cut short (an abort, a fatal check) before the device is in the registry,
// its tasks are ended before it is dropped, by `stop` or, for a kind whose
// `stop` leaves its listener running, by `destroy`.
runtime::Task<void> arrive(const DeviceContext& context, const std::string& path, DevicePtr device,
                           bool end_by_destroy, runtime::Task<void> steps) {
  // C++ forbids co_await inside a catch handler, so the exception is kept here and the cleanup
  // runs after the handler.
  std::exception_ptr cut_short;
  try {
    co_await std::move(steps);
  } catch (...) {
    cut_short = std::current_exception();
  }
  if (!cut_short) co_return;
  // After an abort the cancellation state is still set, and Asio would by default throw again at
  // the next co_await; the reset lets the cleanup below run.
  co_await boost::asio::this_coro::reset_cancellation_state();
  // The steps may have been cut short after registration. The registry then holds the device, and
  // it is left as it is.
  const bool registered = co_await holds(context, path, device);
  if (!registered) {
    if (end_by_destroy) {
      co_await device->destroy();
    } else {
      co_await device->stop();
    }
  }
  std::rethrow_exception(cut_short);
}

// A device announced again on a path that is registered: the older object
// would go on sending its frames while the new one queries the device, so it
// leaves the registry and is destroyed before the new object does anything.
runtime::Task<void> end_older(const DeviceContext& context, const std::string& path) {
  hid::HidDevice older;
  older.set_path(path);
  co_await detach_device(context, older);
}

struct UsbArrival {
  std::shared_ptr<device_ops::UsbDeviceOps> device;
  bool started = false;
  shared::LightMode mode = shared::LightMode::Other;
};

runtime::Task<void> usb_steps(const DeviceContext& context, const std::string& path,
                              UsbArrival& arrival) {
  const bool session = co_await get_device_loop_check(context.loop_check);
  if (!session) {
    arrival.started = true;
    const auto mode = co_await arrival.device->detect();
    if (!mode) {
      co_await arrival.device->stop();
      co_return;
    }
    arrival.mode = *mode;
  }
  co_await register_device(context.registry, path, arrival.device);
}

runtime::Task<void> attach_usb(const DeviceContext& context, std::string path, DeviceInfo info) {
  if (!context.factory.usb) co_return;
  co_await end_older(context, path);
  UsbArrival arrival{.device = context.factory.usb(std::move(info))};
  // The task refers to `path` and `arrival` without copying them, so both must stay in this frame
  // until arrive has awaited it.
  auto steps = usb_steps(context, path, arrival);
  co_await arrive(context, path, arrival.device, false, std::move(steps));
  // False when the device gave no ID, or when a removal or another arrival has changed the path's
  // entry since; no light task is started then.
  const bool registered = co_await holds(context, path, arrival.device);
  if (!registered) co_return;
  {
    // Held while the light task starts, so a session that begins now stops
    // the device only after it.
    auto check = co_await context.loop_check->read();
    if (!*check) {
      // The mode is still Other when the steps skipped the queries, and no light task is spawned
      // for it.
      co_await arrival.device->start_light_task(arrival.mode);
      co_return;
    }
  }
  // A session began after the start: the device stays registered but is stopped. The read guard on
  // the loop check has already been released.
  if (arrival.started) co_await arrival.device->stop();
}

struct KindArrival {
  DevicePtr device;
  bool started = false;
};

// A session holds back only start(); the device is registered in either case.
runtime::Task<void> started_steps(const DeviceContext& context, const std::string& path,
                                  KindArrival& arrival) {
  const bool session = co_await get_device_loop_check(context.loop_check);
  if (!session) {
    arrival.started = true;
    co_await arrival.device->start();
  }
  co_await register_device(context.registry, path, arrival.device);
}

// A dongle or BLE device: started unless a session runs, then registered.
runtime::Task<void> attach_started(const DeviceContext& context,
                                   const std::function<DevicePtr(DeviceInfo)>& make,
                                   std::string path, DeviceInfo info) {
  if (!make) co_return;
  co_await end_older(context, path);
  KindArrival arrival{.device = make(std::move(info))};
  auto steps = started_steps(context, path, arrival);
  co_await arrive(context, path, arrival.device, false, std::move(steps));
  if (!arrival.started) co_return;
  // Read again because a session may have begun while the device was starting or being registered.
  const bool session = co_await get_device_loop_check(context.loop_check);
  if (session) co_await arrival.device->stop();
}

runtime::Task<void> vendor_steps(const DeviceContext& context, const std::string& path,
                                 const std::shared_ptr<device_ops::VendorDeviceOps>& device) {
  co_await device->start_listener();
  co_await register_device(context.registry, path, device);
}

runtime::Task<void> attach_vendor(const DeviceContext& context, std::string path, DeviceInfo info) {
  if (!context.factory.vendor) co_return;
  co_await end_older(context, path);
  const auto vendor_id = info.vendor_id;
  const auto product_id = info.product_id;
  auto device = context.factory.vendor(std::move(info));
  auto steps = vendor_steps(context, path, device);
  co_await arrive(context, path, device, true, std::move(steps));
  runtime::print_line(fmt::format(
      "🚀 ({:04X}|{:04X}) Vendor Device is created and started to listen", vendor_id, product_id));
}

}  // namespace

runtime::Task<void> attach_device(const DeviceContext& context, const hid::HidDevice& device) {
  std::vector<ondara_manager::OndaraDeviceFilter> filters;
  {
    auto state = co_await context.hid_state->read();
    filters = state->device_filters;
  }
  const auto* filter = first_match(filters, device);
  if (filter == nullptr) co_return;
  runtime::print_line("🚀 HID Filters: " + gen_proto::text_form(*filter));
  auto info = device_info_of(device, *filter);
  auto path = info.path;
  switch (static_cast<int>(filter->device_type())) {
    case ondara_manager::Keyboard:
    case ondara_manager::Mouse:
      co_await attach_usb(context, std::move(path), std::move(info));
      break;
    case ondara_manager::Dongle:
      co_await attach_started(context, context.factory.dongle, std::move(path), std::move(info));
      break;
    case ondara_manager::Ble:
      co_await attach_started(context, context.factory.ble, std::move(path), std::move(info));
      break;
    case ondara_manager::Vendor:
      co_await attach_vendor(context, std::move(path), std::move(info));
      break;
    default:
      break;
  }
}

}  // namespace io_hid
