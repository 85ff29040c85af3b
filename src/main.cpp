#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "device_ops/device_factory.hpp"
#include "features/open_close_controller.hpp"
#include "io_hid/device_connect.hpp"
#include "io_hid/hid_client.hpp"
#include "io_qx_device/factory.hpp"
#include "platform/ctrl_c.hpp"
#include "process_manager/kill_process_on_port.hpp"
#include "runtime/console_line.hpp"
#include "runtime/fatal.hpp"
#include "runtime/join_error.hpp"
#include "runtime/quote.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "server/serve.hpp"
#include "shared/debug_form.hpp"
#include "shared/global_instances.hpp"

namespace {

constexpr std::string_view kListenAddress = "127.0.0.1:6015";
// The HID bridge's port, freed of whatever holds it before the bridge starts.
constexpr std::uint32_t kHidBridgePort = 3838;

using ServerResult = std::expected<void, rpc::ServerError>;
using ServerJoin = std::expected<ServerResult, runtime::JoinError>;
struct CtrlCReceived {};
using ShutdownOutcome = std::variant<CtrlCReceived, ServerJoin>;

bool is_version_switch(std::string_view argument) {
  return argument == "-v" || argument == "--v" || argument == "--version";
}

// "a.b.c.d:port" as a socket address; the error in its debug form.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_listen_address(
    std::string_view text) {
  const auto refused = [text] {
    return std::unexpected(shared::DebugStruct("AddrParseError").field("text", text).finish());
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refused();
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
  const auto port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, parsed] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error || parsed != std::errc() || end != port_text.data() + port_text.size()) {
    return refused();
  }
  return boost::asio::ip::tcp::endpoint(address, port);
}

// Starts the default lighting features and their companions. A failure ends
// this task only, through its fatal check.
runtime::Task<void> start_default_features(features::ServiceSupervision supervision) {
  std::uint8_t version_class = 0;
  {
    auto guard = co_await shared::os_version_class()->read();
    version_class = *guard;
  }
  if (version_class != 0) co_return;

  if (auto started = co_await features::start_service(supervision, ondara_manager::Rhythm);
      !started) {
    runtime::fatal("Failed to start beat_host.exe", runtime::quote(started.error()));
  }
  const auto control = features::FeatureControl::process_wide();
  if (auto started = co_await features::start_feature(control, ondara_manager::MusicRhythm);
      !started) {
    runtime::fatal("Failed to start music rhythm feature", runtime::quote(started.error()));
  }

  if (auto started = co_await features::start_service(supervision, ondara_manager::ScreenCapture);
      !started) {
    runtime::fatal("Failed to start frame_host.exe", runtime::quote(started.error()));
  }
  if (auto started = co_await features::start_feature(control, ondara_manager::ScreenLight);
      !started) {
    runtime::fatal("Failed to start screen light feature", runtime::quote(started.error()));
  }
}

// Takes the HID bridge's client over and loads the device filters, then
// prints the bridge's version and opens the device-monitoring stream. Every
// failure ends the process.
runtime::Task<void> start_hid_client(
    io_hid::DeviceContext devices,
    std::shared_ptr<runtime::RwLock<shared::ActiveClients>> clients) {
  {
    auto state = co_await devices.hid_state->write();
    co_await io_hid::connect_hid_client(*state, std::move(clients), shared::db_root());
  }
  auto state = co_await devices.hid_state->read();
  co_await io_hid::get_hid_version(*state);
  const auto started = co_await io_hid::start_device_monitoring(*state, devices);
  if (!started) runtime::fatal(started.error().line());
}

// Waits for a Ctrl-C or the end of the server task, whichever comes first
// (either when both are ready). The server task runs on when its handle goes.
runtime::Task<ShutdownOutcome> wait_for_shutdown(runtime::JoinHandle<ServerResult> server) {
  auto ctrl_c = platform::wait_for_ctrl_c();
  auto joined = server.join();
  auto winner = co_await runtime::select_random(std::move(ctrl_c), std::move(joined));
  if (winner.index() == 1) co_return ShutdownOutcome(std::move(std::get<1>(winner)));
  if (const auto& listened = std::get<0>(winner); !listened) {
    runtime::fatal("failed to install Ctrl+C handler", shared::debug(listened.error()));
  }
  co_return ShutdownOutcome(CtrlCReceived{});
}

// Prints how the wait ended. False when the server failed.
bool report_shutdown(const ShutdownOutcome& outcome) {
  if (std::holds_alternative<CtrlCReceived>(outcome)) {
    runtime::print_line("Ctrl-C received, shutting down.");
    return true;
  }
  const auto& joined = std::get<ServerJoin>(outcome);
  if (!joined) {
    runtime::eprint_line("Server task panicked: " + joined.error().text());
    return false;
  }
  if (!*joined) {
    runtime::eprint_line(fmt::format("Server error: {}", joined->error().text()));
    return false;
  }
  runtime::print_line("Server exited gracefully.");
  return true;
}

// Stops every recorded companion, one after the other; a failure is printed
// and the next one is stopped.
runtime::Task<void> stop_all_services(const features::ServiceSupervision& supervision) {
  std::vector<std::uint32_t> pids;
  {
    auto services = co_await supervision.running_services->read();
    for (const auto& [pid, record] : *services) pids.push_back(pid);
  }
  for (const auto pid : pids) {
    runtime::print_line(fmt::format("Stopping service with PID: {}", pid));
    auto stopped = co_await features::stop_service(supervision, pid);
    if (!stopped) {
      runtime::eprint_line(
          fmt::format("Failed to stop service with PID {}: {}", pid, stopped.error()));
    }
  }
}

// `server_failed` is set when the server task ended with an error or failed.
runtime::Task<std::expected<void, std::string>> main_flow(std::vector<std::string> arguments,
                                                          bool& server_failed) {
  if (arguments.size() > 1 && is_version_switch(arguments[1])) {
    runtime::print_line(shared::version().base_version);
    co_return std::expected<void, std::string>{};
  }

  // The root store first: a second manager of the same user ends here.
  shared::global_db();
  shared::open_close_controller();

  const auto listen_address = parse_listen_address(kListenAddress);
  if (!listen_address) co_return std::unexpected(listen_address.error());

  const auto freed = process_manager::kill_process_on_port(kHidBridgePort, true);
  runtime::print_line(fmt::format("[Main] KillProcessOnPort({}, true) result:{}", kHidBridgePort,
                                  process_manager::debug_form(freed)));

  const auto supervision = features::ServiceSupervision::process_wide();
  if (auto bridge = co_await features::start_service(supervision, ondara_manager::CommonHid);
      !bridge) {
    runtime::fatal("Failed to start hidbridge_host.exe", runtime::quote(bridge.error()));
  }
  runtime::spawn(start_default_features(supervision));

  device_ops::install_device_factory(io_qx_device::device_factory(io_qx_device::process_env()));
  co_await start_hid_client(io_hid::process_devices(), supervision.active_clients);

  auto server = runtime::spawn(server::serve(*listen_address));
  const auto outcome = co_await wait_for_shutdown(std::move(server));
  server_failed = !report_shutdown(outcome);

  co_await stop_all_services(supervision);
  co_return std::expected<void, std::string>{};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  bool server_failed = false;
  // A failed server is no success, though the clean-up ran as usual.
  runtime::run_main_and_exit([&] { return main_flow(std::move(arguments), server_failed); },
                             [&](int code) { return code == 0 && server_failed ? 1 : code; });
}
