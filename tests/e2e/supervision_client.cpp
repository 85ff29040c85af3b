// A grpc++ client of a running manager, for the supervision tests: it opens a
// session (unless the first argument is --bad-session), makes the
// ControlService calls its arguments name and prints one line per call.
//
//   supervision_client [--bad-session] (start <service> | stop <service> <pid>)...
//
// A reply prints "reply <success 0|1> <process_id> <message>", a status
// "status <code> <message>". Exit code 2 when the manager cannot be reached.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ondara_manager.grpc.pb.h"

namespace {

namespace pb = ::ondara_manager;
using namespace std::chrono_literals;

std::chrono::system_clock::time_point deadline() {
  return std::chrono::system_clock::now() + 60s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto channel = grpc::CreateChannel("127.0.0.1:6015", grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(deadline())) {
    std::cerr << "the manager does not answer\n";
    return 2;
  }
  auto stub = pb::OndaraManager::NewStub(channel);

  std::size_t next = 0;
  std::string session_id = "not-a-session";
  grpc::ClientContext session_context;
  std::unique_ptr<grpc::ClientReader<pb::ClientMonitoringResponse>> session;
  if (!args.empty() && args[0] == "--bad-session") {
    next = 1;
  } else {
    session = stub->StartClientMonitoring(&session_context, pb::Empty());
    pb::ClientMonitoringResponse first;
    if (!session->Read(&first)) {
      std::cerr << "no session\n";
      return 2;
    }
    session_id = first.client_info().session_id();
  }

  while (next + 1 < args.size()) {
    pb::ControlServiceRequest request;
    request.set_session_id(session_id);
    request.set_start(args[next] == "start");
    request.set_service(static_cast<pb::ServiceType>(std::atoi(args[next + 1].c_str())));
    next += 2;
    if (!request.start() && next < args.size()) {
      request.set_process_id(static_cast<std::uint32_t>(std::stoul(args[next++])));
    }
    grpc::ClientContext context;
    context.set_deadline(deadline());
    pb::ControlServiceResponse reply;
    const auto status = stub->ControlService(&context, request, &reply);
    if (status.ok()) {
      std::cout << "reply " << reply.success() << ' ' << reply.process_id() << ' '
                << reply.message() << '\n';
    } else {
      std::cout << "status " << status.error_code() << ' ' << status.error_message() << '\n';
    }
  }

  if (session) {
    session_context.TryCancel();
    session->Finish();
  }
  return 0;
}
