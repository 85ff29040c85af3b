// Serves the management service on the loopback port given as the first
// argument, with its stores in the folder given as the second, until the
// process ends.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "server/serve.hpp"
#include "test_context.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  runtime::Runtime runtime(2);
  auto context = server_test::fresh_context(argv[2]);
  auto server =
      runtime::spawn(runtime.executor(), [](auto port, auto context) -> runtime::Task<void> {
        co_await server::serve({boost::asio::ip::make_address("127.0.0.1"), port}, context);
      }(port, context));
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
