/*
 * Holds a process through its pidfd, and signals, waits for and reaps it through that descriptor.
 * A child's status can be collected from the system only once, so wait, exit_status and the
 * destructor all store it in status_, and later calls answer from there. A child that is still
 * unreaped when its handle is destroyed passes to the reaper together with its descriptor.
 */
#include "platform/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/linux/pidfd.hpp"
#include "platform/linux/reaper.hpp"

namespace platform {

namespace {

std::optional<ExitStatus> status_of(const siginfo_t& info) {
  // With WNOHANG, waitid also succeeds while the child runs and then leaves si_pid at 0. Callers
  // zero the structure beforehand so that this test holds.
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ExitStatus{ExitStatus::Kind::Exited, info.si_status};
  return ExitStatus{ExitStatus::Kind::Signaled, info.si_status};
}

}  // namespace

Process::Process(int pidfd, std::uint32_t pid, bool own_child)
    : fd_(pidfd), pid_(pid), own_child_(own_child) {}

Process::Process(Process&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pid_(std::exchange(other.pid_, 0)),
      own_child_(std::exchange(other.own_child_, false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The old process moves into a temporary whose destructor closes its descriptor or hands it to
    // the reaper, just as if this object had been destroyed.
    Process old(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
    pid_ = std::exchange(other.pid_, 0);
    own_child_ = std::exchange(other.own_child_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Process::~Process() {
  // This runs even for an empty or moved-from object, so each destruction also sweeps the children
  // adopted earlier.
  reap_adopted_children();
  if (fd_ < 0) return;
  reap_if_ended();
  // Closing the descriptor of an unreaped child would give up the means to reap it later, so
  // ownership goes to the reaper instead.
  if (own_child_ && !status_) {
    adopt_unreaped_child(fd_);
  } else {
    ::close(fd_);
  }
}

void Process::reap_if_ended() {
  // A process that is not our child cannot be reaped here, and a second waitid after a successful
  // one would fail.
  if (!own_child_ || status_) return;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG) == 0) {
    status_ = status_of(info);
  }
}

std::expected<void, OsError> Process::terminate(std::uint32_t) const {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  if (::pidfd_send_signal(fd_, SIGKILL, nullptr, 0) != 0) return std::unexpected(last_os_error());
  return {};
}

bool Process::request_close() const {
  return fd_ >= 0 && ::pidfd_send_signal(fd_, SIGTERM, nullptr, 0) == 0;
}

std::expected<WaitOutcome, OsError> Process::wait(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  if (status_) return WaitOutcome::Ended;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    // Rounding up keeps the last fraction of a millisecond from becoming a zero timeout that would
    // spin: 0.4 ms left polls for 1 ms. The deadline is fixed, so interrupted polls do not
    // lengthen the wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    int wait_ms =
        static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
    pollfd entry{fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (ready == 0) {
      // A timeout above INT_MAX milliseconds is clamped for one poll, so the loop goes on until
      // the real deadline.
      if (Clock::now() < deadline) continue;
      return WaitOutcome::TimedOut;
    }
    // A pidfd becomes readable when its process ends, whether or not it is our child; only a
    // child's status is collected.
    reap_if_ended();
    return WaitOutcome::Ended;
  }
}

std::expected<std::optional<ExitStatus>, OsError> Process::exit_status() {
  if (fd_ < 0) return std::unexpected(OsError{EBADF});
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG) != 0) {
    return std::unexpected(last_os_error());
  }
  status_ = status_of(info);
  return status_;
}

std::expected<Process, OsError> open_process(std::uint32_t pid) {
  // A pid above INT_MAX would turn negative in the cast to pid_t.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return std::unexpected(OsError{EINVAL});
  }
  int fd = ::pidfd_open(static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::unexpected(last_os_error());
  return Process(fd, pid, false);
}

}  // namespace platform
