#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

struct ChildProcess::Streams {
  mutable std::mutex mutex;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;

  // Reads until end of file, which comes once every copy of the write end is closed, including
  // those held by the program's own children. The lock covers just the append, so out() and err()
  // don't wait on a blocked read.
  void read_all(int fd, std::string Streams::*into) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard hold(mutex);
      (this->*into).append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  void join() {
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

namespace {

void check(int error, const char* what) {
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : streams_(new Streams) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these pipes out of other spawned programs, where a stray write end would
  // hold back end of file. The copies made by dup2 below don't carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write ends must go too, or the readers would never see end of file and join()
  // would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error instead of setting errno. The destructor doesn't run after a
  // throwing constructor, so the read ends are closed here.
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    check(spawned, "posix_spawn");
  }
  streams_->out_reader =
      std::thread([s = streams_.get(), fd = out[0]] { s->read_all(fd, &Streams::out); });
  streams_->err_reader =
      std::thread([s = streams_.get(), fd = err[0]] { s->read_all(fd, &Streams::err); });
}

ChildProcess::~ChildProcess() {
  // A stored exit code means the process is already reaped and its pid may belong to another, so
  // it must not be killed.
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  streams_->join();
}

void ChildProcess::send_signal(int signal) const {
  ::kill(pid_, signal);
}

bool ChildProcess::catches(int signal) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const auto mask = std::stoull(line.substr(7), nullptr, 16);
      // Signal n is bit n - 1 of the mask: SIGINT, 2, is found in mask 2 after a shift by one.
      return (mask >> (signal - 1)) & 1;
    }
  }
  return false;
}

bool ChildProcess::runs(const std::string& path) const {
  struct stat running {};
  struct stat wanted {};
  // Comparing device and inode matches the same file under different paths.
  return ::stat(("/proc/" + std::to_string(pid_) + "/exe").c_str(), &running) == 0 &&
         ::stat(path.c_str(), &wanted) == 0 && running.st_dev == wanted.st_dev &&
         running.st_ino == wanted.st_ino;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polls before looking at the deadline, so a timeout of zero still notices an ended program.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A program killed by SIGKILL, 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      streams_->join();
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::out() const {
  std::lock_guard hold(streams_->mutex);
  return streams_->out;
}

std::string ChildProcess::out_from(std::size_t offset) const {
  std::lock_guard hold(streams_->mutex);
  return offset < streams_->out.size() ? streams_->out.substr(offset) : std::string();
}

std::string ChildProcess::err() const {
  std::lock_guard hold(streams_->mutex);
  return streams_->err;
}

std::vector<std::string> isolated(const std::string& home_dir, std::vector<std::string> argv) {
  std::vector<std::string> command = {"/bin/bash", ISOLATED_RUN_SCRIPT, home_dir};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}
