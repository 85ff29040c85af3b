// A grpc++ client of a running manager for the receiver tests.
//
//   dongle_client hold <ms>                   opens a session for <ms>
//   dongle_client loopcheck <path> <0|1>      sets a device's loop check
//
// Each opens a session first (which stops the devices; "session" is printed
// once it is open) and lets it go at the end (which starts them again). Prints
// "reply <success 0|1> <message>" for a call; exit code 2 when the manager
// cannot be reached.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "manager_session.hpp"
#include "ondara_manager.grpc.pb.h"

namespace {

namespace pb = ::ondara_manager;
using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: dongle_client hold <ms> | loopcheck <path> <0|1>\n";
    return 2;
  }
  const std::string command = argv[1];
  auto session = e2e::open_manager_session();
  if (!session) return 2;
  // The manager answers once every device has stopped.
  std::cout << "session" << std::endl;
  if (command == "hold") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(argv[2])));
  } else if (command == "loopcheck" && argc > 3) {
    pb::ControlDeviceLoopCheckStatusInfo request;
    request.set_device_path(argv[2]);
    request.set_is_start(std::string(argv[3]) == "1");
    request.set_session_id(session->session_id);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    pb::ControlDeviceResponse reply;
    const auto status = session->stub->ControlDeviceLoopCheckStatus(&context, request, &reply);
    if (!status.ok()) {
      std::cout << "status " << status.error_code() << ' ' << status.error_message() << '\n';
    } else {
      std::cout << "reply " << reply.success() << ' ' << reply.message() << '\n';
    }
  }
  session.reset();
  return 0;
}
