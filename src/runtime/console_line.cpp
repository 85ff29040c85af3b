#include "runtime/console_line.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

namespace runtime {

namespace {

// A reader that went away must cost an EPIPE, not the process. SIGPIPE is
// blocked once on each thread that prints, and stays blocked: blocking and
// restoring it around every line took a tenth of the CPU of a burst of
// console lines. A child process starts with no signal blocked.
void block_sigpipe_here() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  blocked = true;
}

// Takes the SIGPIPE that a failed write raised off the thread, so that none
// is left pending.
void drop_raised_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec zero{};
  while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

}  // namespace

void write_line(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');

  const int saved_errno = errno;
  block_sigpipe_here();
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) drop_raised_sigpipe();
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  errno = saved_errno;
}

}  // namespace runtime

namespace runtime {

void print_line(std::string_view line) {
  write_line(STDOUT_FILENO, line);
}

void eprint_line(std::string_view line) {
  write_line(STDERR_FILENO, line);
}

}  // namespace runtime
