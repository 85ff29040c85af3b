/*
 * Starts the server as a separate process, asks it over gRPC to shut down, and checks that the
 * reply arrives and the process then exits with code 0. A helper class owns the child and the read
 * end of a pipe that carries its standard output. The test connects only after the listening line
 * has come through that pipe, so the call cannot race the start, and it reads the pipe again after
 * the exit to check the last lines.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "ondara_manager.grpc.pb.h"
#include "service_fixture.hpp"

namespace server_test {
namespace {

using ::testing::HasSubstr;

// A child process running the server, with its standard output on a pipe.
class ServerChild {
 public:
  ServerChild(unsigned short port, const std::string& dir) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child apart from the copy that dup2 puts on its
    // standard output. With the parent's write end closed too, reading reaches end of file once
    // the child is gone.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Held in a named variable because argv points into its buffer, which has to stay valid
    // through the spawn.
    const std::string port_text = std::to_string(port);
    char* const argv[] = {const_cast<char*>(SHUTDOWN_CHILD), const_cast<char*>(port_text.c_str()),
                          const_cast<char*>(dir.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, SHUTDOWN_CHILD, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~ServerChild() {
    // A child already collected by wait_exit is not signalled, since its pid may belong to another
    // process by then.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads the child's output until it contains `text` or the time is up.
  bool wait_for_output(const std::string& text,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd ready{out_, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop check the time limit again while the child is
      // silent.
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const auto got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  // The exit status once the child has ended within the limit; -1 otherwise.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      ::usleep(10000);
    }
    reaped_ = true;
    // Death by a signal gives 128 plus its number, so SIGKILL (9) gives 137 and cannot pass for
    // exit code 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(Shutdown, RepliesBeforeTheProcessEndsWithCodeZero) {
  TempDir dir;
  const auto port = free_port();
  ServerChild child(port, dir.path().string());
  ASSERT_TRUE(child.wait_for_output("gRPC-Web server listening on")) << child.output();

  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = pb::OndaraManager::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::ShutdownResponse reply;
  const auto status = stub->Shutdown(&context, pb::Empty(), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.message(), "Server shutting down.");

  EXPECT_EQ(child.wait_exit(), 0);
  // The result is ignored here because the call serves to collect what is left in the pipe; the
  // expectation below judges the text and the order of both lines.
  child.wait_for_output("Exiting process with code 0", std::chrono::seconds(5));
  EXPECT_THAT(child.output(), HasSubstr("Shutdown requested. Exiting process immediately.\n"
                                        "Exiting process with code 0\n"));
}

}  // namespace
}  // namespace server_test
