#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/linux/files.hpp"
#include "platform/linux/pidfd.hpp"
#include "platform/linux/reaper.hpp"
#include "platform/process.hpp"

namespace platform {

namespace {

// Keeps a descriptor clear of 0, 1 and 2, which the child rewires.
std::expected<UniqueFd, OsError> above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(last_os_error());
  return UniqueFd(moved);
}

// Tells the parent why the child could not become the program, and ends it.
[[noreturn]] void fail_start(int error_fd, int code) {
  while (::write(error_fd, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child, so it makes only async-signal-safe calls.
[[noreturn]] void exec_child(const char* program, pid_t parent, bool tie_to_parent, int error_fd) {
  auto fail = [error_fd](int code) { fail_start(error_fd, code); };
  if (tie_to_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The starter may have ended before the tie was made.
    if (::getppid() != parent) fail(ESRCH);
  }
  // Threads of the starter may block signals; the child starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd < 0) fail(errno);
  if (::dup2(null_fd, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0) fail(errno);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  // The program's own sockets and files stay with it; a kernel without
  // close_range leaves them to their own close-on-exec flags.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  char* const argv[] = {const_cast<char*>(program), nullptr};
  ::execvp(program, argv);
  fail_start(error_fd, errno);
}

std::expected<ProcessHandle, OsError> start(ProcessHandle::Kind kind,
                                            const std::filesystem::path& program,
                                            const StartOptions& options) {
  reap_adopted_children();
  const std::string name = program.string();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  auto read_end = above_stdio(pipe_fds[0]);
  auto write_end = above_stdio(pipe_fds[1]);
  if (!read_end) return std::unexpected(read_end.error());
  if (!write_end) return std::unexpected(write_end.error());

  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(last_os_error());
  if (child == 0) exec_child(name.c_str(), parent, options.tie_to_parent, write_end->get());
  write_end = UniqueFd();

  int pidfd = ::pidfd_open(child, 0);
  int open_error = pidfd < 0 ? errno : 0;

  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(read_end->get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);

  if (n == static_cast<ssize_t>(sizeof child_error) || open_error != 0) {
    if (n != static_cast<ssize_t>(sizeof child_error)) ::kill(child, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(OsError{open_error != 0 ? open_error : child_error});
  }
  return ProcessHandle(kind, Process(pidfd, static_cast<std::uint32_t>(child), true));
}

}  // namespace

std::expected<ProcessHandle, OsError> start_process(const std::filesystem::path& program,
                                                    const StartOptions& options) {
  return start(ProcessHandle::Kind::Standard, program, options);
}

std::expected<ProcessHandle, OsError> start_elevated(const std::filesystem::path& program,
                                                     const StartOptions& options) {
  return start(ProcessHandle::Kind::Elevated, program, options);
}

}  // namespace platform
