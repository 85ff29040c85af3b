#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "echo.pb.h"
#include "h2_client.hpp"
#include "raw_peer.hpp"
#include "rpc/grpc_replies.hpp"
#include "server_fixture.hpp"

namespace rpc_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback port held by a listening socket of the test, whose next port is
// free at the time of asking.
struct HeldPort {
  asio::io_context io;
  tcp::acceptor first{io};
  std::uint16_t port = 0;

  // Port 0 lets the kernel choose, and a trial bind shows whether the port after it is free. The
  // trial socket closes at the end of each pass, which frees that port again. After 50 failed
  // attempts port stays 0, so tests check it before use.
  HeldPort() {
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
      tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto candidate = probe.local_endpoint().port();
      boost::system::error_code ec;
      tcp::acceptor next(io);
      next.open(tcp::v4());
      next.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), candidate + 1), ec);
      // For candidate 65535 the next port wraps to 0, where a bind succeeds on some arbitrary
      // port, so the bind result alone is not enough.
      if (!ec && candidate < 65535) {
        // Moving the acceptor keeps the port bound throughout, so no other process can take it in
        // between.
        first = std::move(probe);
        first.listen();
        port = candidate;
      }
    }
  }
};

struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> error;  // nullopt while the server still serves
};

// Runs the server on `endpoint` until it reports listening or ends.
Outcome start_on(const tcp::endpoint& endpoint) {
  runtime::Runtime runtime(2);
  Lines lines;
  auto task =
      runtime::spawn(runtime.executor(), rpc::run_grpc_web_server(
                                             endpoint, [] { return make_echo_router(nullptr); },
                                             [&lines](std::string_view line) { lines.add(line); }));
  Outcome outcome;
  eventually([&] {
    return task.is_finished() ||
           (!lines.all().empty() && lines.all().back().starts_with("gRPC-Web server listening"));
  });
  if (task.is_finished()) {
    auto result = runtime.block_on(task.join());
    if (result && !*result) outcome.error = result->error().text();
  }
  outcome.lines = lines.all();
  return outcome;
}

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

TEST(Listener, PortInUseFallsBackToTheNextPortOnce) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  auto p = std::to_string(held.port);
  auto next = std::to_string(held.port + 1);
  auto outcome = start_on(loopback(held.port));
  EXPECT_EQ(outcome.lines,
            (std::vector<std::string>{
                "Attempting to start gRPC-Web server on 127.0.0.1:" + p,
                "Port " + p + " is already in use. Trying port " + next + " instead.",
                "Attempting to start gRPC-Web server on 127.0.0.1:" + next,
                "gRPC-Web server listening on 127.0.0.1:" + next}));
  EXPECT_FALSE(outcome.error);
}

TEST(Listener, BothPortsInUseEndWithTransportErrorAndNoThirdTry) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  tcp::acceptor second(held.io, loopback(held.port + 1));
  auto p = std::to_string(held.port);
  auto next = std::to_string(held.port + 1);
  auto outcome = start_on(loopback(held.port));
  EXPECT_EQ(outcome.lines,
            (std::vector<std::string>{
                "Attempting to start gRPC-Web server on 127.0.0.1:" + p,
                "Port " + p + " is already in use. Trying port " + next + " instead.",
                "Attempting to start gRPC-Web server on 127.0.0.1:" + next}));
  EXPECT_EQ(outcome.error, "transport error");
}

TEST(Listener, OtherBindFailuresEndWithoutFallback) {
  // An address this machine does not have: refused, but not as in use.
  auto outcome = start_on({asio::ip::make_address("192.0.2.1"), 6015});
  EXPECT_EQ(outcome.lines,
            (std::vector<std::string>{"Attempting to start gRPC-Web server on 192.0.2.1:6015"}));
  EXPECT_EQ(outcome.error, "transport error");
}

TEST(Listener, PortLeftInTimeWaitCanBeBoundAgain) {
  // The server closes first, so its side of the connection waits in TIME_WAIT.
  asio::io_context io;
  tcp::acceptor listener(io, loopback(0));
  auto port = listener.local_endpoint().port();
  tcp::socket client(io);
  client.connect(loopback(port));
  tcp::socket served = listener.accept();
  // Closing the accepted side first puts TIME_WAIT on the server's port. The client then reads the
  // end of the stream and closes, which completes the shutdown.
  served.close();
  listener.close();
  char byte;
  boost::system::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  client.close();
  auto outcome = start_on(loopback(port));
  ASSERT_FALSE(outcome.lines.empty());
  // Had the bind been refused as in use, the server would have moved on and this line would name
  // the next port.
  EXPECT_EQ(outcome.lines.back(), "gRPC-Web server listening on 127.0.0.1:" + std::to_string(port));
}

TEST(ConnectionBound, FollowsTheDescriptorsTheSystemGrants) {
  // The server runs in a child whose hard descriptor limit is below the bound
  // and its reserve, as some systems set it; the crowd comes from this
  // process, whose own limit is untouched.
  constexpr rlim_t kLimit = 1536;
  int up[2];
  int down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    char step = 0;
    {
      TestServer server;
      const std::uint16_t port = server.port();
      (void)::write(up[1], &port, sizeof port);
      (void)::read(down[0], &step, 1);
      // The rest of the process, a store say, still gets a descriptor.
      const int file = ::open("/dev/null", O_RDONLY);
      const char opened = file >= 0 ? 'y' : 'n';
      (void)::write(up[1], &opened, 1);
      (void)::read(down[0], &step, 1);
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(up[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_NE(port, 0);
  std::vector<int> crowd;
  // More than the child has descriptors; a server that ran out of them
  // stops taking connections, and the crowd stops there.
  for (rlim_t i = 0; i < kLimit + 500; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) break;
    crowd.push_back(fd);
  }
  {
    H2Client ui(port);
    auto id = ui.request(grpc_headers("/rpc_test.Echo/Unary"),
                         rpc::frame_message(EchoRequest().SerializeAsString()));
    ASSERT_TRUE(ui.wait_closed(id));
    EXPECT_EQ(ui.exchange(id).trailer("grpc-status"), "0");
  }
  char opened = 0;
  ASSERT_EQ(::write(down[1], "c", 1), 1);
  ASSERT_EQ(::read(up[0], &opened, 1), 1);
  EXPECT_EQ(opened, 'y');
  for (int fd : crowd) ::close(fd);
  ::close(down[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(up[0]);
}

}  // namespace
}  // namespace rpc_test
