// A grpc++ client of a running manager for the store and process-end tests:
// it opens a session and makes the calls its arguments name, one line each.
//
//   store_client (insert <db_path> <key> <value> | keys <db_path> | kill <port> <force 0|1>)...
//
// A reply prints "reply <success 0|1> <message>" (insert, kill) or
// "keys <key>,<key>..." (keys); a status prints "status <code> <message>".
// Exit code 2 when the manager cannot be reached.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "manager_session.hpp"

namespace {

namespace pb = ::ondara_manager;
using namespace std::chrono_literals;
using Stub = pb::OndaraManager::Stub;

// Makes one call and prints its reply with `print`, or its status.
template <class Request, class Reply, class Print>
void call(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
          const Request& request, Print print) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  Reply reply;
  const auto status = (stub.*method)(&context, request, &reply);
  if (status.ok()) {
    print(reply);
  } else {
    std::cout << "status " << status.error_code() << ' ' << status.error_message() << std::endl;
  }
}

template <class Reply>
void print_reply(const Reply& reply) {
  std::cout << "reply " << reply.success() << ' ' << reply.message() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto session = e2e::open_manager_session();
  if (!session) return 2;
  auto& stub = *session->stub;

  for (std::size_t at = 0; at < args.size();) {
    if (args[at] == "insert" && at + 3 < args.size()) {
      pb::InsertDbRequest request;
      request.set_session_id(session->session_id);
      request.set_db_path(args[at + 1]);
      request.set_key(args[at + 2]);
      request.set_value(args[at + 3]);
      at += 4;
      call(stub, &Stub::InsertDb, request, print_reply<pb::InsertDbResponse>);
    } else if (args[at] == "keys" && at + 1 < args.size()) {
      pb::GetAllRequest request;
      request.set_session_id(session->session_id);
      request.set_db_path(args[at + 1]);
      at += 2;
      call(stub, &Stub::GetAllKeysFromDb, request, [](const pb::GetAllResponse& reply) {
        std::string keys;
        for (const auto& key : reply.items()) keys += (keys.empty() ? "" : ",") + key;
        std::cout << "keys " << keys << std::endl;
      });
    } else if (args[at] == "kill" && at + 2 < args.size()) {
      pb::KillProcessOnPortRequest request;
      request.set_port(static_cast<std::uint32_t>(std::stoul(args[at + 1])));
      request.set_force(args[at + 2] == "1");
      at += 3;
      call(stub, &Stub::KillProcessOnPort, request, print_reply<pb::KillProcessOnPortResponse>);
    } else {
      std::cerr << "unknown call " << args[at] << '\n';
      return 1;
    }
  }
  return 0;
}
