/*
 * Takes a companion from its script to its exit code: the script is applied through the key
 * handlers, then the process either serves gRPC or just waits until it is told to stop. Messages
 * go to stderr behind the executable's name.
 */
#include "companion.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <string>

namespace companions {
namespace {

// Calls still running when the companion is told to stop end within this time.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

void say(const Companion& companion, std::string_view text) {
  fmt::print(stderr, "{}: {}\n", companion.executable, text);
  std::fflush(stderr);
}

}  // namespace

bool load_script(const Companion& companion, const KeyHandlers& keys) {
  // getenv needs a terminating NUL, which a string_view does not promise, hence the temporary
  // string.
  const char* path = std::getenv(std::string(companion.script_variable).c_str());
  // An unset or empty variable means that there is no script; this counts as success and leaves
  // the defaults in place.
  if (path == nullptr || *path == '\0') return true;
  auto script = read_script(path);
  if (!script) {
    say(companion, script.error());
    return false;
  }
  if (auto applied = apply_script(*script, keys); !applied) {
    say(companion, fmt::format("{}: {}", path, applied.error()));
    return false;
  }
  return true;
}

int serve(const Companion& companion, const CommonSetup& setup, const StopSignals& signals,
          std::initializer_list<grpc::Service*> services) {
  // A stop during the start delay ends the companion before it opens its port. With a delay of 0
  // the wait is skipped.
  if (setup.start_delay().count() > 0 && signals.wait_for(setup.start_delay())) {
    return kExitStopped;
  }
  auto address = fmt::format("127.0.0.1:{}", companion.port);
  int bound_port = 0;
  grpc::ServerBuilder builder;
  // grpc++ shares ports by default; a second instance must fail to bind instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  for (auto* service : services) builder.RegisterService(service);
  auto server = builder.BuildAndStart();
  // The builder writes the port while starting, and it stays 0 when the address could not be
  // bound, so both results are checked.
  if (!server || bound_port == 0) {
    say(companion, fmt::format("cannot listen on {}", address));
    return kExitCannotListen;
  }
  say(companion, fmt::format("listening on {}", address));
  signals.wait();
  request_stop();
  // Calls still running at the deadline are cancelled, and Wait returns once they have finished.
  // The services belong to the caller and must stay alive until then.
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server->Wait();
  return kExitStopped;
}

int wait_until_stopped(const Companion& companion, const StopSignals& signals) {
  say(companion, "running");
  signals.wait();
  return kExitStopped;
}

}  // namespace companions
