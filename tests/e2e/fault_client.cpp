// A grpc++ client of a running manager for the fault tests. Each mode opens
// a session first (but `streams`, `probe` and `refused`) and prints one line per
// outcome, flushed at once, so that a test that kills the manager midway
// knows exactly which calls were answered.
//
//   fault_client insert-loop <db_path> <first>   InsertDb k<i> = v<i> from i = first on,
//                                                "ok <i>" per success, until a call fails
//   fault_client check <db_path> <first> <last>  GetItemFromDb of those keys: "missing <i>"
//                                                or "wrong <i>", then "checked <count>"
//   fault_client calls (feature start|stop <f> | service start <s> | service stop <pid>|last
//                       | light <path> <light> | filters)...   one reply line per call;
//                                                `last` is the process of the latest start
//   fault_client streams <count>                 opens that many monitoring streams, prints
//                                                "open <count> <last session id>", then
//                                                holds them until it is killed
//   fault_client probe                           opens a session and closes it again, every
//                                                50 ms until it is killed: "opened <ms>"
//                                                with the time its item took, or "failed <ms>"
//   fault_client refused <session_id>            "status <code>" of a GetItemFromDb
//
// A reply prints "reply <success 0|1> [<process_id>] <message>", a failed call
// "status <code> <message>". Exit code 2 when the manager cannot be reached.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hid_filters.hpp"
#include "ondara_manager.grpc.pb.h"

namespace {

namespace pb = ::ondara_manager;
using namespace std::chrono_literals;
using Stub = pb::OndaraManager::Stub;

std::chrono::system_clock::time_point deadline() {
  return std::chrono::system_clock::now() + 60s;
}

void print_status(const grpc::Status& status) {
  std::cout << "status " << status.error_code() << ' ' << status.error_message() << std::endl;
}

// An open session: the stream that keeps it alive and its id.
struct Session {
  std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
  std::unique_ptr<grpc::ClientReader<pb::ClientMonitoringResponse>> stream;
  std::string id;
};

bool open_session(Stub& stub, Session& session) {
  session.stream = stub.StartClientMonitoring(session.context.get(), pb::Empty());
  pb::ClientMonitoringResponse first;
  if (!session.stream->Read(&first)) return false;
  session.id = first.client_info().session_id();
  return true;
}

int insert_loop(Stub& stub, const std::string& session, const std::string& db,
                unsigned long first) {
  for (auto i = first;; ++i) {
    pb::InsertDbRequest request;
    request.set_session_id(session);
    request.set_db_path(db);
    request.set_key("k" + std::to_string(i));
    request.set_value("v" + std::to_string(i));
    grpc::ClientContext context;
    context.set_deadline(deadline());
    pb::InsertDbResponse reply;
    const auto status = stub.InsertDb(&context, request, &reply);
    if (!status.ok()) {
      print_status(status);
      return 1;
    }
    if (!reply.success()) {
      std::cout << "reply 0 " << reply.message() << std::endl;
      return 1;
    }
    std::cout << "ok " << i << std::endl;
  }
}

int check(Stub& stub, const std::string& session, const std::string& db, unsigned long first,
          unsigned long last) {
  unsigned long count = 0;
  for (auto i = first; i <= last; ++i, ++count) {
    pb::GetItemRequest request;
    request.set_session_id(session);
    request.set_db_path(db);
    request.set_key("k" + std::to_string(i));
    grpc::ClientContext context;
    context.set_deadline(deadline());
    pb::GetItemResponse reply;
    const auto status = stub.GetItemFromDb(&context, request, &reply);
    if (!status.ok()) {
      print_status(status);
      return 1;
    }
    if (!reply.found()) {
      std::cout << "missing " << i << std::endl;
    } else if (reply.value() != "v" + std::to_string(i)) {
      std::cout << "wrong " << i << std::endl;
    }
  }
  std::cout << "checked " << count << std::endl;
  return 0;
}

void control_feature(Stub& stub, const std::string& session, bool start, int feature) {
  pb::ControlFeatureRequest request;
  request.set_session_id(session);
  request.set_start(start);
  request.set_feature(static_cast<pb::FeatureType>(feature));
  grpc::ClientContext context;
  context.set_deadline(deadline());
  pb::ControlFeatureResponse reply;
  const auto status = stub.ControlFeature(&context, request, &reply);
  if (!status.ok()) return print_status(status);
  std::cout << "reply " << reply.success() << ' ' << reply.message() << std::endl;
}

// The process id of the latest started service, for "service stop last".
std::uint32_t last_started = 0;

void control_service(Stub& stub, const std::string& session, bool start, unsigned long value) {
  pb::ControlServiceRequest request;
  request.set_session_id(session);
  request.set_start(start);
  if (start) {
    request.set_service(static_cast<pb::ServiceType>(value));
  } else {
    request.set_process_id(static_cast<std::uint32_t>(value));
  }
  grpc::ClientContext context;
  context.set_deadline(deadline());
  pb::ControlServiceResponse reply;
  const auto status = stub.ControlService(&context, request, &reply);
  if (!status.ok()) return print_status(status);
  if (start) last_started = reply.process_id();
  std::cout << "reply " << reply.success() << ' ' << reply.process_id() << ' ' << reply.message()
            << std::endl;
}

void add_filters(Stub& stub, const std::string& session) {
  pb::AddDeviceFilterRequest request;
  request.set_session_id(session);
  for (const auto& filter : hid_e2e::sim_filters(64)) *request.add_filters() = filter;
  grpc::ClientContext context;
  context.set_deadline(deadline());
  pb::AddDeviceFilterResponse reply;
  const auto status = stub.AddDeviceFilter(&context, request, &reply);
  if (!status.ok()) return print_status(status);
  std::cout << "reply " << reply.success() << ' ' << reply.message() << std::endl;
}

void control_light(Stub& stub, const std::string& session, const std::string& path, int light) {
  pb::ControlDeviceLightInfo request;
  request.set_session_id(session);
  request.set_device_path(path);
  request.set_light(light);
  grpc::ClientContext context;
  context.set_deadline(deadline());
  pb::ControlDeviceResponse reply;
  const auto status = stub.ControlDeviceLight(&context, request, &reply);
  if (!status.ok()) return print_status(status);
  std::cout << "reply " << reply.success() << ' ' << reply.message() << std::endl;
}

int calls(Stub& stub, const std::string& session, const std::vector<std::string>& args) {
  for (std::size_t next = 1; next < args.size();) {
    const auto& what = args[next];
    if (what == "filters") {
      add_filters(stub, session);
      next += 1;
      continue;
    }
    if (next + 2 >= args.size()) {
      std::cerr << "incomplete call: " << what << '\n';
      return 1;
    }
    if (what == "light") {
      control_light(stub, session, args[next + 1], std::stoi(args[next + 2]));
      next += 3;
      continue;
    }
    const bool start = args[next + 1] == "start";
    const auto value = args[next + 2] == "last" ? last_started : std::stoul(args[next + 2]);
    if (what == "feature") {
      control_feature(stub, session, start, static_cast<int>(value));
    } else if (what == "service") {
      control_service(stub, session, start, value);
    } else {
      std::cerr << "unknown call: " << what << '\n';
      return 1;
    }
    next += 3;
  }
  return 0;
}

[[noreturn]] void hold_streams(Stub& stub, int count) {
  std::vector<Session> sessions(static_cast<std::size_t>(count));
  for (auto& session : sessions) {
    if (!open_session(stub, session)) {
      std::cout << "failed to open a stream" << std::endl;
      std::exit(1);
    }
  }
  std::cout << "open " << count << ' ' << sessions.back().id << std::endl;
  for (;;) ::pause();
}

[[noreturn]] void probe(Stub& stub) {
  for (;;) {
    Session session;
    session.context->set_deadline(deadline());
    const auto asked = std::chrono::steady_clock::now();
    const bool opened = open_session(stub, session);
    const auto took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked);
    std::cout << (opened ? "opened " : "failed ") << took.count() << std::endl;
    session.context->TryCancel();
    session.stream->Finish();
    // The pace of a user interface that reconnects, not a flood of openings.
    std::this_thread::sleep_for(50ms);
  }
}

int refused(Stub& stub, const std::string& session) {
  pb::GetItemRequest request;
  request.set_session_id(session);
  request.set_db_path("fault");
  request.set_key("k");
  grpc::ClientContext context;
  context.set_deadline(deadline());
  pb::GetItemResponse reply;
  print_status(stub.GetItemFromDb(&context, request, &reply));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: fault_client <mode> ...\n";
    return 1;
  }
  auto channel = grpc::CreateChannel("127.0.0.1:6015", grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(deadline())) {
    std::cerr << "the manager does not answer\n";
    return 2;
  }
  auto stub = pb::OndaraManager::NewStub(channel);
  const auto& mode = args[0];
  if (mode == "streams" && args.size() == 2) hold_streams(*stub, std::stoi(args[1]));
  if (mode == "probe" && args.size() == 1) probe(*stub);
  if (mode == "refused" && args.size() == 2) return refused(*stub, args[1]);

  Session session;
  if (!open_session(*stub, session)) {
    std::cerr << "no session\n";
    return 2;
  }
  int code = 1;
  if (mode == "insert-loop" && args.size() == 3) {
    code = insert_loop(*stub, session.id, args[1], std::stoul(args[2]));
  } else if (mode == "check" && args.size() == 4) {
    code = check(*stub, session.id, args[1], std::stoul(args[2]), std::stoul(args[3]));
  } else if (mode == "calls") {
    code = calls(*stub, session.id, args);
  } else {
    std::cerr << "unknown mode or arguments: " << mode << '\n';
  }
  session.context->TryCancel();
  session.stream->Finish();
  return code;
}
