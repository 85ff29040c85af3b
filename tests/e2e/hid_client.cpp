// A grpc++ client of a running manager for the HID tests: it opens a session
// and registers the simulated bridge's three default device filters with
// AddDeviceFilter, then lets the session go.
//
//   hid_client [report_count]
//
// Prints "reply <success 0|1> <message>" or "status <code> <message>". Exit
// code 2 when the manager cannot be reached.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "hid_filters.hpp"
#include "ondara_manager.grpc.pb.h"
#include "ui_session.hpp"

namespace {

namespace pb = ::ondara_manager;
using namespace std::chrono_literals;

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t count = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 64;
  auto session = hid_e2e::open_ui_session();
  if (!session) return 2;

  pb::AddDeviceFilterRequest request;
  request.set_session_id(session->session_id);
  for (const auto& filter : hid_e2e::sim_filters(count)) *request.add_filters() = filter;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  pb::AddDeviceFilterResponse reply;
  const auto status = session->stub->AddDeviceFilter(&context, request, &reply);
  if (status.ok()) {
    std::cout << "reply " << reply.success() << ' ' << reply.message() << '\n';
  } else {
    std::cout << "status " << status.error_code() << ' ' << status.error_message() << '\n';
  }
  session->leave();
  return 0;
}
