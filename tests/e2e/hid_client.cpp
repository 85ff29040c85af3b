// A grpc++ client of a running manager for the HID tests: it opens a session
// and registers the simulated bridge's three default device filters with
// AddDeviceFilter, then lets the session go, once `hold_until` exists when
// it is given.
//
//   hid_client [report_count [hold_until]]
//   hid_client open
//   hid_client light <device_path> <light_when> <hold_until>
//
// Prints "reply <success 0|1> <message>" or "status <code> <message>". With
// "open" it only opens a session and prints "session <client id>" once its
// item has come, or ends with exit code 1 when none comes within 20 s. With
// "light", after the filters, it starts the device (ControlDeviceLoopCheck
// Status, again until the device has been registered) and, once
// `light_when` exists, sets its light to Music (ControlDeviceLight),
// printing "started <success>" and "light <success>". Exit code 2 when the
// manager cannot be reached.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "hid_filters.hpp"
#include "ondara_manager.grpc.pb.h"

namespace {

namespace pb = ::ondara_manager;
using namespace std::chrono_literals;

}  // namespace

// Waits, for a generous time at most, until `path` exists.
void hold_until(const char* path) {
  std::cout.flush();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
}

// Makes the call, again while it answers success false for a generous time,
// and prints its outcome.
template <class Call>
void print_outcome(const char* what, Call call) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    pb::ControlDeviceResponse reply;
    const auto status = call(context, reply);
    if (!status.ok()) {
      std::cout << "status " << status.error_code() << ' ' << status.error_message() << std::endl;
      return;
    }
    if (reply.success() || std::chrono::steady_clock::now() > until) {
      std::cout << what << ' ' << reply.success() << std::endl;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool only_open = mode == "open";
  const bool light = mode == "light" && argc > 4;
  const std::uint32_t count =
      argc > 1 && !only_open && !light ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 64;
  auto channel = grpc::CreateChannel("127.0.0.1:6015", grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 60s)) {
    std::cerr << "the manager does not answer\n";
    return 2;
  }
  auto stub = pb::OndaraManager::NewStub(channel);
  grpc::ClientContext session_context;
  if (only_open) session_context.set_deadline(std::chrono::system_clock::now() + 20s);
  auto session = stub->StartClientMonitoring(&session_context, pb::Empty());
  pb::ClientMonitoringResponse first;
  if (!session->Read(&first)) {
    std::cerr << "no session\n";
    return only_open ? 1 : 2;
  }
  const auto& session_id = first.client_info().session_id();
  if (only_open) {
    std::cout << "session " << first.client_info().client_id() << std::endl;
    session_context.TryCancel();
    session->Finish();
    return 0;
  }

  pb::AddDeviceFilterRequest request;
  request.set_session_id(session_id);
  for (const auto& filter : hid_e2e::sim_filters(count)) *request.add_filters() = filter;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  pb::AddDeviceFilterResponse reply;
  const auto status = stub->AddDeviceFilter(&context, request, &reply);
  if (status.ok()) {
    std::cout << "reply " << reply.success() << ' ' << reply.message() << '\n';
  } else {
    std::cout << "status " << status.error_code() << ' ' << status.error_message() << '\n';
  }
  if (light) {
    pb::ControlDeviceLoopCheckStatusInfo start;
    start.set_device_path(argv[2]);
    start.set_is_start(true);
    start.set_session_id(session_id);
    print_outcome("started", [&](grpc::ClientContext& call, pb::ControlDeviceResponse& out) {
      return stub->ControlDeviceLoopCheckStatus(&call, start, &out);
    });
    hold_until(argv[3]);
    pb::ControlDeviceLightInfo music;
    music.set_device_path(argv[2]);
    music.set_light(0);
    music.set_session_id(session_id);
    print_outcome("light", [&](grpc::ClientContext& call, pb::ControlDeviceResponse& out) {
      return stub->ControlDeviceLight(&call, music, &out);
    });
    hold_until(argv[4]);
  } else if (argc > 2) {
    hold_until(argv[2]);
  }
  session_context.TryCancel();
  session->Finish();
  return 0;
}
