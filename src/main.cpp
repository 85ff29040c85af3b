#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctrl_c.hpp"
#include "runtime/fatal.hpp"
#include "runtime/runtime.hpp"
#include "shared/console.hpp"
#include "shared/debug_form.hpp"
#include "shared/global_instances.hpp"

namespace {

bool is_version_switch(std::string_view argument) {
  return argument == "-v" || argument == "--v" || argument == "--version";
}

runtime::Task<std::expected<void, std::string>> main_flow(std::vector<std::string> arguments) {
  if (arguments.size() > 1 && is_version_switch(arguments[1])) {
    shared::print_line(shared::version().base_version);
    co_return std::expected<void, std::string>{};
  }

  // The root store first: a second manager of the same user ends here.
  shared::global_db();
  shared::open_close_controller();

  if (auto ctrl_c = co_await platform::wait_for_ctrl_c(); !ctrl_c) {
    runtime::fatal("failed to install Ctrl+C handler", shared::debug(ctrl_c.error()));
  }
  shared::print_line("Ctrl-C received, shutting down.");
  co_return std::expected<void, std::string>{};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  return runtime::run_main([&arguments] { return main_flow(arguments); });
}
