// The manager's device side on its own, against a running HID bridge: the
// device filters of N keyboards, device monitoring with the real device
// kinds, and their light tasks in Screen mode for a while. It prints the
// measurement window (monotonic seconds), its own CPU time over it and its
// resident memory; bench/devices_bench.sh reads the frames from the
// bridge's record.
//
//   devices_bench <bridge endpoint> <devices> <seconds> [workers]
//
// Workers default to the manager's own choice (the runtime's default count).

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "io_hid/device_connect.hpp"
#include "io_hid/hid_client.hpp"
#include "io_qx_device/factory.hpp"
#include "process_figures.hpp"
#include "rpc/client/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace {

using namespace std::chrono_literals;

using bench::cpu_seconds;
using bench::monotonic_seconds;
using bench::resident_kib;

// The filter that the bridge's simulated keyboards pass.
ondara_manager::OndaraDeviceFilter keyboard_filter() {
  ondara_manager::OndaraDeviceFilter filter;
  filter.set_device_type(ondara_manager::Keyboard);
  filter.set_vendor_id(0x1A2B);
  filter.set_product_id(0xC5);
  filter.set_usage(0x61);
  filter.set_usage_page(0xFF60);
  filter.set_interface_number(2);
  auto* report = filter.add_reports();
  report->set_report_id(6);
  report->set_report_count(64);
  report->set_report_type(ondara_manager::Feature);
  return filter;
}

runtime::Task<int> measure(std::string endpoint, std::size_t devices, int seconds) {
  auto channel = co_await rpc::Channel::connect(endpoint);
  if (!channel) {
    std::fprintf(stderr, "devices_bench: no bridge at %s\n", endpoint.c_str());
    co_return 1;
  }
  auto env = io_qx_device::process_env();
  env.hid_state = std::make_shared<runtime::RwLock<shared::HidState>>();
  io_hid::DeviceContext context{
      .hid_state = env.hid_state,
      .registry = std::make_shared<runtime::RwLock<device_ops::DeviceRegistry>>(),
      .loop_check = std::make_shared<runtime::RwLock<bool>>(false),
      .factory = io_qx_device::device_factory(env),
  };
  {
    shared::HidServiceClient client{*channel};
    auto state = co_await env.hid_state->write();
    state->device_filters = {keyboard_filter()};
    auto slot = co_await state->client->write();
    *slot = std::move(client);
  }
  {
    auto state = co_await env.hid_state->write();
    auto started = co_await io_hid::start_device_monitoring(*state, context);
    if (!started) {
      std::fprintf(stderr, "devices_bench: %s\n", started.error().line().c_str());
      co_return 1;
    }
  }
  for (int waited = 0;; ++waited) {
    if ((co_await context.registry->read())->size() >= devices) break;
    if (waited > 3000) {
      std::fprintf(stderr, "devices_bench: the devices did not arrive\n");
      co_return 1;
    }
    co_await runtime::sleep(10ms);
  }
  // Past the start-up and the first frames.
  co_await runtime::sleep(1s);

  const double start = monotonic_seconds();
  const double cpu_start = cpu_seconds();
  bench::announce_window();
  co_await runtime::sleep(std::chrono::seconds(seconds));
  const double cpu_end = cpu_seconds();
  const double end = monotonic_seconds();
  const long rss = resident_kib();
  fmt::print("window {:.6f} {:.6f}\ncpu_seconds {:.6f}\nrss_kib {}\n", start, end,
             cpu_end - cpu_start, rss);
  std::fflush(stdout);
  co_await io_hid::remove_all_devices(context.registry);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: devices_bench <bridge endpoint> <devices> <seconds> [workers]\n");
    return 2;
  }
  runtime::Runtime runtime(argc == 5 ? std::stoul(argv[4]) : 0);
  return runtime.block_on(measure(argv[1], std::stoul(argv[2]), std::stoi(argv[3])));
}
