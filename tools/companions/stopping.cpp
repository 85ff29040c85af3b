/*
 * Lets handlers wait without missing a cancelled call or a shutdown, and lets a thread receive the
 * stop signals by waiting for them. The two halves are separate: a signal ends wait or wait_for,
 * but pauses end early only after request_stop has set the shared flag, which is never cleared.
 */
#include "stopping.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace companions {
namespace {

// Short enough that a cancelled call or a stop is noticed at once by a person
// or a test, long enough to cost nothing.
constexpr auto kPauseSlice = std::chrono::milliseconds(5);

std::atomic<bool>& stopping() {
  static std::atomic<bool> flag{false};
  return flag;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  auto set = stop_signal_set();
  // A blocked signal stays pending until a wait takes it; unblocked, its default action would end
  // the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopSignals::wait_for(std::chrono::milliseconds timeout) const {
  auto set = stop_signal_set();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Clamped because a negative timeout is invalid; zero still picks up a signal already pending.
    auto left = std::max(deadline - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration::zero());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{seconds.count(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count()};
    if (sigtimedwait(&set, nullptr, &wait) >= 0) return true;
    // After an interruption by another signal's handler, the time left is worked out anew from the
    // fixed deadline.
    if (errno != EINTR) return false;
  }
}

void StopSignals::wait() const {
  auto set = stop_signal_set();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

void request_stop() {
  stopping().store(true);
}

grpc::Status pause_until(grpc::ServerContext& context,
                         std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Checked before the deadline, so even a zero-length pause reports a stop or cancellation.
    if (stopping().load()) return {grpc::StatusCode::UNAVAILABLE, "the service is stopping"};
    if (context.IsCancelled()) return grpc::Status::CANCELLED;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return grpc::Status::OK;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kPauseSlice));
  }
}

grpc::Status pause_for(grpc::ServerContext& context, std::chrono::milliseconds duration) {
  return pause_until(context, std::chrono::steady_clock::now() + duration);
}

}  // namespace companions
