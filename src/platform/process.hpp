#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/os_error.hpp"

namespace platform {

// How a process ended: with an exit code, or killed by a signal.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the number of the signal

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

enum class WaitOutcome { Ended, TimedOut };

// One process, held through a handle that stays valid when its pid is reused.
// Destroying it closes the handle and never ends the process. A child that
// this program started is reaped once a wait or exit_status sees it ended;
// one whose handle was destroyed first is reaped at a later start or handle
// destruction, so ended children do not pile up as zombies. A
// default-constructed Process refers to none: its pid is 0 and every
// operation fails (EBADF).
class Process {
 public:
  Process() = default;
  // Adopts `pidfd`, a process file descriptor for `pid`.
  Process(int pidfd, std::uint32_t pid, bool own_child);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  std::uint32_t pid() const { return pid_; }

  // Ends the process at once (SIGKILL). `exit_code` is what Windows would
  // give the process; Linux has no such choice and reports the signal.
  // Fails with ESRCH when the process has ended and was reaped, with EPERM
  // when the system refuses.
  std::expected<void, OsError> terminate(std::uint32_t exit_code) const;

  // Asks the process to end (SIGTERM). True when the request reached it.
  bool request_close() const;

  // Waits up to `timeout` for the process to end. A process that ended but
  // was not yet reaped (a zombie) counts as ended.
  std::expected<WaitOutcome, OsError> wait(std::chrono::milliseconds timeout);

  // How the process ended, or nullopt while it runs. Only the status of this
  // program's own children can be known; any other process fails (ECHILD).
  std::expected<std::optional<ExitStatus>, OsError> exit_status();

 private:
  void reap_if_ended();

  int fd_ = -1;
  std::uint32_t pid_ = 0;
  bool own_child_ = false;
  std::optional<ExitStatus> status_;
};

// Opens the process `pid`. Fails like OpenProcess when there is none: ESRCH
// for a pid that does not exist, EINVAL for 0 or a pid out of range.
std::expected<Process, OsError> open_process(std::uint32_t pid);

// A started companion process: a plain child or one started "elevated".
class ProcessHandle {
 public:
  enum class Kind { Standard, Elevated };

  ProcessHandle(Kind kind, Process process) : kind_(kind), process_(std::move(process)) {}

  Kind kind() const { return kind_; }
  std::uint32_t pid() const { return process_.pid(); }
  Process& process() { return process_; }
  const Process& process() const { return process_; }

 private:
  Kind kind_;
  Process process_;
};

struct StartOptions {
  // The child gets SIGKILL when the thread that started it ends: start it
  // from a thread that lives as long as the program (a runtime thread).
  // When the starter is already gone, the child ends before it runs.
  bool tie_to_parent = false;
};

// Starts `program` (a path, or a bare name searched for in PATH) with no
// arguments; standard output and error go to /dev/null, standard input,
// environment and working directory are inherited. Fails with the error of
// the start, e.g. ENOENT for a missing file, EACCES for one not executable.
std::expected<ProcessHandle, OsError> start_process(const std::filesystem::path& program,
                                                    const StartOptions& options);

// The same start, kept as an Elevated handle: this system shows no
// elevation prompt, so the child runs with the program's own rights.
std::expected<ProcessHandle, OsError> start_elevated(const std::filesystem::path& program,
                                                     const StartOptions& options);

}  // namespace platform
