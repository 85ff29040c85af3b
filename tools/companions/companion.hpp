#pragma once

#include <grpcpp/impl/codegen/service_type.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common_setup.hpp"
#include "script.hpp"
#include "stopping.hpp"

namespace companions {

// Exit codes of every companion.
inline constexpr int kExitStopped = 0;
inline constexpr int kExitCannotListen = 1;
inline constexpr int kExitBadScript = 2;

// A companion executable: its name, the environment variable that may name
// its script, and its port on 127.0.0.1 (0 for none).
struct Companion {
  std::string_view executable;
  std::string_view script_variable;
  std::uint16_t port = 0;
};

// Applies the script that the companion's variable names, if it names one.
// Returns false after printing why the script was refused.
bool load_script(const Companion& companion, const KeyHandlers& keys);

// After the start delay, serves `services` on 127.0.0.1 at the companion's
// port until SIGTERM or SIGINT. Returns the exit code: kExitStopped, or
// kExitCannotListen when the port cannot be had.
int serve(const Companion& companion, const CommonSetup& setup, const StopSignals& signals,
          std::initializer_list<grpc::Service*> services);

// Runs without a port until SIGTERM or SIGINT; returns kExitStopped.
int wait_until_stopped(const Companion& companion, const StopSignals& signals);

// The whole life of a serving companion: reads its script into a Script
// through `add_keys` and the common keys (`methods` are those that `fail`
// may name), then serves Service(script, setup). Returns the exit code.
template <class Service, class Script>
int run_companion(const Companion& companion, std::vector<std::string_view> methods,
                  void (*add_keys)(KeyHandlers&, Script&)) {
  StopSignals signals;
  CommonSetup setup(std::move(methods));
  Script script;
  KeyHandlers keys;
  setup.add_keys(keys);
  add_keys(keys, script);
  if (!load_script(companion, keys)) return kExitBadScript;
  Service service(std::move(script), setup);
  return serve(companion, setup, signals, {&service});
}

}  // namespace companions
