#include "runtime/console_line.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

namespace runtime {

namespace {

// Blocks SIGPIPE on the calling thread for its lifetime, so a reader that
// went away costs an EPIPE instead of the process; a SIGPIPE raised in the
// meantime is taken off the thread before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  void broke() { broke_ = true; }

  ~SigpipeBlock() {
    if (broke_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool broke_ = false;
};

}  // namespace

void write_line(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');

  const int saved_errno = errno;
  {
    SigpipeBlock block;
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) block.broke();
        break;
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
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
