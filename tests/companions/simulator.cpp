/*
 * Runs simulator programs as child processes and gives tests the means to reach them over gRPC. A
 * test process first moves into its own network namespace, then creates Simulator objects, whose
 * constructor writes the script into a fresh folder, names it in an environment variable and
 * spawns the program. The member pid_ ties the rest together: it is positive while a child is
 * still to be reaped and -1 otherwise.
 */
#include "simulator.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace companions_test {
namespace {

// Generous: CI runs the tests in parallel and under sanitizers.
constexpr auto kExitTimeout = std::chrono::seconds(30);

bool write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

std::string errno_text(std::string_view what) {
  // Reads errno at the time of the call, so call it before anything else can overwrite the failed
  // call's value.
  return std::string(what) + ": " + std::strerror(errno);
}

// Without root, a user namespace of our own makes us root inside it.
bool enter_user_namespace() {
  // The ids must be read before unshare: in a new user namespace without a map, getuid and getgid
  // return the overflow id.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // The order matters: without privileges the kernel takes a gid_map only after setgroups is
  // denied. For user 1000 the uid map reads "0 1000 1", so root inside is user 1000 outside, for a
  // range of one id.
  return write_text("/proc/self/setgroups", "deny") &&
         write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

std::string bring_loopback_up() {
  // The socket carries no traffic; the interface ioctls just need a descriptor to work on.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_text("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = errno_text("SIOCGIFFLAGS");
  } else {
    // Adds IFF_UP to the flags just read, since SIOCSIFFLAGS sets the whole flag word.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = errno_text("SIOCSIFFLAGS");
  }
  close(fd);
  return error;
}

}  // namespace

std::string enter_private_network() {
  // A privileged process gets by with the first unshare; the user namespace is the fallback.
  if (unshare(CLONE_NEWNET) != 0 && !enter_user_namespace()) {
    return errno_text("cannot make a network namespace");
  }
  return bring_loopback_up();
}

Simulator::Simulator(std::string_view executable, std::string_view script_variable,
                     std::string_view script) {
  auto pattern = (std::filesystem::temp_directory_path() / "simulator-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(errno_text("mkdtemp"));
  folder_ = pattern;

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  if (!script.empty()) {
    auto script_path = folder_ / "script.txt";
    write_text(script_path, script);
    environment.push_back(std::string(script_variable) + "=" + script_path.string());
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, so they are gathered after its last
  // push_back; a later one could move the strings.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  auto program = (std::filesystem::path(ONDARA_EXE_DIR) / executable).string();
  auto error_path = (folder_ / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {program.data(), nullptr};
  int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, hence strerror(spawned) and not errno_text.
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
}

Simulator::~Simulator() {
  if (pid_ > 0) stop(SIGKILL);
}

int Simulator::stop(int signal) {
  // Needs a child that is not yet reaped: with pid_ at -1, kill would address all processes we may
  // signal. A child that outlasts the first wait gets SIGKILL and a second wait; -1 means that
  // this one ran out too.
  kill(pid_, signal);
  auto status = wait_for_exit(kExitTimeout);
  if (!status) {
    kill(pid_, SIGKILL);
    status = wait_for_exit(kExitTimeout);
  }
  return status.value_or(-1);
}

std::optional<int> Simulator::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. The deadline is checked after this call, so even a
    // zero timeout looks once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Simulator::error_output() const {
  return read_file(folder_ / "stderr.txt");
}

std::shared_ptr<grpc::Channel> channel_to(std::uint16_t port) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), arguments);
}

bool connects_within(grpc::Channel& channel, std::chrono::milliseconds timeout) {
  return channel.WaitForConnected(std::chrono::system_clock::now() + timeout);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace companions_test
