#include "process_manager/kill_process_on_port.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "platform/support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::IpFamily;
using process_manager::kill_process_on_port;
using process_manager::KillProcessResult;
using process_manager::ProcessInfo;
using test_support::LoopbackSocket;

void send_value(int fd, std::uint32_t value) {
  (void)!::write(fd, &value, sizeof value);
}

// A forked child that runs a body, which reports numbers to the test through
// a pipe, and then waits to be ended. Killed and reaped when dropped.
class Child {
 public:
  template <class Body>
  explicit Child(Body body) {
    int report[2];
    if (::pipe(report) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      body(report[1]);
      for (;;) ::pause();
    }
    ::close(report[1]);
    report_ = report[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::close(report_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // The next number the child reported; 0 when it reported nothing more.
  std::uint32_t next_report() {
    std::uint32_t value = 0;
    return ::read(report_, &value, sizeof value) == sizeof value ? value : 0;
  }

  // How the child ended, or none when it is still running after `timeout`.
  std::optional<int> ended(std::chrono::milliseconds timeout = 30s) {
    test_support::eventually(
        [&] {
          int status;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        timeout);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::optional<int> status_;
};

enum class OnTerm { Ends, Ignores };

// The body of a child listening on one loopback port in each family given;
// it reports the port.
auto listener(std::vector<IpFamily> families, OnTerm on_term = OnTerm::Ends) {
  return [=](int report) {
    if (on_term == OnTerm::Ignores) ::signal(SIGTERM, SIG_IGN);
    std::uint16_t port = 0;
    for (IpFamily family : families) {
      auto* socket = new LoopbackSocket(family);  // held until the child ends
      port = socket->listen(port);
      if (port == 0) break;
    }
    send_value(report, port);
  };
}

std::string own_image_name() {
  return platform::current_exe()->filename().string();
}

bool signaled_by(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

TEST(KillProcessOnPort, ForceEndsTheListenerAtOnce) {
  Child child(listener({IpFamily::V4}));
  std::uint32_t port = child.next_report();
  ASSERT_NE(port, 0u);

  KillProcessResult result = kill_process_on_port(port, true);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, fmt::format("Successfully killed 1 processes on port {}", port));
  EXPECT_EQ(result.killed_processes,
            (std::vector<ProcessInfo>{{child.pid(), own_image_name(), ""}}));
  EXPECT_TRUE(signaled_by(child.ended(), SIGKILL));
}

TEST(KillProcessOnPort, PoliteRequestEndsAWillingProcessAndTerminationTheOthers) {
  struct Case {
    OnTerm on_term;
    int ending_signal;
  };
  for (const Case& c : {Case{OnTerm::Ends, SIGTERM}, Case{OnTerm::Ignores, SIGKILL}}) {
    Child child(listener({IpFamily::V6}, c.on_term));
    std::uint32_t port = child.next_report();
    ASSERT_NE(port, 0u);

    KillProcessResult result = kill_process_on_port(port, false);
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.killed_processes.size(), 1u);
    EXPECT_TRUE(signaled_by(child.ended(), c.ending_signal)) << c.ending_signal;
  }
}

TEST(KillProcessOnPort, ListenerOnBothFamiliesIsEndedOnce) {
  std::uint32_t port = 0;
  std::optional<Child> child;
  // The IPv6 side of a free IPv4 port may be taken by someone else; try again.
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    child.emplace(listener({IpFamily::V4, IpFamily::V6}));
    port = child->next_report();
  }
  ASSERT_NE(port, 0u);

  KillProcessResult result = kill_process_on_port(port, true);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, fmt::format("Successfully killed 1 processes on port {}", port));
  EXPECT_EQ(result.killed_processes,
            (std::vector<ProcessInfo>{{child->pid(), own_image_name(), ""}}));
}

TEST(KillProcessOnPort, KillsListenersButNotConnectionsWhenBothExist) {
  LoopbackSocket client(IpFamily::V4);
  // The server accepts one connection and hands it to a process of its own.
  Child server([](int report) {
    auto* listening = new LoopbackSocket(IpFamily::V4);
    send_value(report, listening->listen());
    int accepted = ::accept(listening->fd(), nullptr, nullptr);
    pid_t holder = ::fork();
    if (holder == 0) {
      ::close(listening->fd());
      for (;;) ::pause();
    }
    ::close(accepted);
    send_value(report, static_cast<std::uint32_t>(holder));
  });
  std::uint32_t port = server.next_report();
  ASSERT_NE(port, 0u);
  ASSERT_TRUE(client.connect_to(static_cast<std::uint16_t>(port)));
  std::uint32_t holder_pid = server.next_report();
  ASSERT_NE(holder_pid, 0u);
  auto holder = platform::open_process(holder_pid);
  ASSERT_TRUE(holder);

  KillProcessResult first = kill_process_on_port(port, true);
  EXPECT_EQ(first.killed_processes,
            (std::vector<ProcessInfo>{{server.pid(), own_image_name(), ""}}));
  EXPECT_EQ(holder->wait(0ms), platform::WaitOutcome::TimedOut);

  // With no listener left, the holder of the connection is the one to go.
  KillProcessResult second = kill_process_on_port(port, true);
  EXPECT_TRUE(second.success);
  EXPECT_EQ(second.killed_processes,
            (std::vector<ProcessInfo>{{holder_pid, own_image_name(), ""}}));
  EXPECT_EQ(holder->wait(30s), platform::WaitOutcome::Ended);
  (void)holder->terminate(1);  // in case it was missed
}

TEST(KillProcessOnPort, ConnectionWithoutAnOwnerIsPassedOver) {
  std::uint16_t port;
  {
    LoopbackSocket listening(IpFamily::V4);
    port = listening.listen();
    ASSERT_NE(port, 0);
    LoopbackSocket client(IpFamily::V4);
    ASSERT_TRUE(client.connect_to(port));
    int accepted = ::accept(listening.fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the end on `port` closes first and lingers in TIME_WAIT
  }
  // Every endpoint left on the port must be unowned, or this test would end itself.
  ASSERT_TRUE(test_support::eventually([&] {
    auto table = platform::tcp_table(IpFamily::V4, platform::TcpRows::All);
    bool lingering = false;
    for (const auto& row : *table) {
      if (row.local_port != port) continue;
      if (row.pid != 0) return false;
      lingering = true;
    }
    return lingering;
  }));

  KillProcessResult result = kill_process_on_port(port, true);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, fmt::format("No processes found running on port {}", port));
  EXPECT_TRUE(result.killed_processes.empty());
}

// What `run` writes, run in a forked child that ends when it returns.
template <class Run>
std::string output_of_child(Run run) {
  int output[2];
  if (::pipe(output) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    std::string text = run();
    (void)!::write(output[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(output[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(output[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

// A free port is only sure to stay free in a network namespace of its own;
// elsewhere another program's connection could take it meanwhile.
TEST(KillProcessOnPort, FreePortHasNoProcesses) {
  std::string form = output_of_child([] {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("no namespace");
    return process_manager::debug_form(kill_process_on_port(3838, true));
  });
  if (form == "no namespace") GTEST_SKIP() << "needs a network namespace of its own";
  EXPECT_EQ(
      form,
      R"(KillProcessResult { success: true, message: "No processes found running on port 3838", killed_processes: [] })");
}

TEST(KillProcessOnPort, PortAboveTheRangeIsRefusedBeforeAnyTableIsRead) {
  for (std::uint32_t port : {65536u, 4294967295u}) {
    KillProcessResult result = kill_process_on_port(port, false);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message,
              fmt::format("Failed to find processes on port {}: Invalid port: {}", port, port));
    EXPECT_TRUE(result.killed_processes.empty());
  }
}

void drop_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  ::syscall(SYS_capget, &header, data);
  data[capability / 32].effective &= ~(1u << (capability % 32));
  ::syscall(SYS_capset, &header, data);
}

// A killer that may inspect every process but not signal other users' ones.
TEST(KillProcessOnPort, KillThatTheSystemRefusesIsAFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold a listener for another user";
  Child other_user([](int report) {
    auto* listening = new LoopbackSocket(IpFamily::V4);
    std::uint16_t port = listening->listen();
    send_value(report, ::setgid(65534) == 0 && ::setuid(65534) == 0 ? port : 0);
  });
  std::uint32_t port = other_user.next_report();
  ASSERT_NE(port, 0u);

  std::string text = output_of_child([port] {
    drop_capability(CAP_KILL);
    KillProcessResult result = kill_process_on_port(port, true);
    return fmt::format("{}|{}|{}", result.success, result.killed_processes.size(), result.message);
  });
  EXPECT_EQ(text, fmt::format("false|0|Killed 0 processes, but failed to kill 1: {} (PID: {}): "
                              "TerminateProcess failed: Operation not permitted (os error 1)",
                              own_image_name(), other_user.pid()));
  EXPECT_FALSE(other_user.ended(0ms));
}

TEST(KillProcessResultDebugForm, ReadsAsARecordOnOneLine) {
  EXPECT_EQ(
      process_manager::debug_form(
          KillProcessResult{true, "No processes found running on port 3838", {}}),
      R"(KillProcessResult { success: true, message: "No processes found running on port 3838", killed_processes: [] })");
  EXPECT_EQ(process_manager::debug_form(KillProcessResult{
                false, "a \"b\"\n", {{4312, "hidbridge_host.exe", ""}, {7, "x\\y", ""}}}),
            R"(KillProcessResult { success: false, message: "a \"b\"\n", killed_processes: [)"
            R"(ProcessInfo { pid: 4312, name: "hidbridge_host.exe", command_line: "" }, )"
            R"(ProcessInfo { pid: 7, name: "x\\y", command_line: "" }] })");
}

}  // namespace
