// A grpc++ client of a running manager for the BLE tests: it opens a session,
// switches the loop check of one device, keeps the session for a while and
// lets it go.
//
//   ble_client <device path> <0|1> <hold ms>
//
// Prints "reply <success 0|1> <message>" or "status <code> <message>" once
// the call has returned, then "left" when the session has gone. Exit code 2
// when the manager cannot be reached.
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
  if (argc != 4) {
    std::cerr << "usage: ble_client <device path> <0|1> <hold ms>\n";
    return 2;
  }
  auto session = e2e::open_manager_session();
  if (!session) return 2;

  pb::ControlDeviceLoopCheckStatusInfo request;
  request.set_device_path(argv[1]);
  request.set_is_start(std::string(argv[2]) == "1");
  request.set_session_id(session->session_id);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  pb::ControlDeviceResponse reply;
  const auto status = session->stub->ControlDeviceLoopCheckStatus(&context, request, &reply);
  if (status.ok()) {
    std::cout << "reply " << reply.success() << ' ' << reply.message() << std::endl;
  } else {
    std::cout << "status " << status.error_code() << ' ' << status.error_message() << std::endl;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(argv[3])));
  session.reset();
  std::cout << "left" << std::endl;
  return 0;
}
