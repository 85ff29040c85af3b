// How quickly the manager answers IsRunning while its stores work: a grpc++
// client that opens a session, then probes IsRunning every 2 ms, first on an
// idle manager, then while 16 clients insert in loops, then while two
// clients list a store of about 40 MB over and over. Each client, the probe
// included, has a connection of its own. Prints one line per
// phase: "<phase> <probes> <p50 ms> <p99 ms> <max ms> <store calls>".
//
//   store_load_client <address> <seconds per phase>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ondara_manager.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
namespace pb = ondara_manager;

constexpr int kInserters = 16;
constexpr int kListers = 2;
constexpr std::size_t kListingValueBytes = 100 * 1024;
constexpr std::size_t kListingValues = 400;  // about 40 MB
constexpr auto kProbePause = 2ms;

struct Phase {
  std::vector<double> probes_ms;
  long store_calls = 0;
};

// A stub on a connection of its own: grpc++ shares one between channels of
// the same target and arguments.
std::unique_ptr<pb::OndaraManager::Stub> own_stub(const std::string& address) {
  static std::atomic<int> next{0};
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt("bench.connection", next++);
  return pb::OndaraManager::NewStub(
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
}

using StoreCall = std::function<bool(pb::OndaraManager::Stub&)>;

Phase probe_while(const std::string& address, int seconds, int workers,
                  const StoreCall& store_call) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, stub = own_stub(address)] {
      while (!stop.load()) {
        if (store_call(*stub)) ++calls;
      }
    });
  }
  auto stub = own_stub(address);
  Phase phase;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    grpc::ClientContext context;
    pb::Empty request, reply;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = stub->IsRunning(&context, request, &reply).ok();
    const auto took = std::chrono::steady_clock::now() - start;
    if (ok) phase.probes_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    std::this_thread::sleep_for(kProbePause);
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  phase.store_calls = calls.load();
  return phase;
}

void print_phase(const char* name, Phase phase) {
  auto& p = phase.probes_ms;
  std::sort(p.begin(), p.end());
  const auto at = [&](double q) {
    return p.empty() ? 0.0 : p[std::min(p.size() - 1, static_cast<std::size_t>(q * p.size()))];
  };
  std::printf("%s %zu %.3f %.3f %.3f %ld\n", name, p.size(), at(0.5), at(0.99),
              p.empty() ? 0.0 : p.back(), phase.store_calls);
  std::fflush(stdout);
}

bool insert(pb::OndaraManager::Stub& stub, const std::string& session, const std::string& db,
            const std::string& key, const std::string& value) {
  grpc::ClientContext context;
  pb::InsertDbRequest request;
  request.set_db_path(db);
  request.set_key(key);
  request.set_value(value);
  request.set_session_id(session);
  pb::InsertDbResponse reply;
  return stub.InsertDb(&context, request, &reply).ok() && reply.success();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_load_client <address> <seconds per phase>\n");
    return 2;
  }
  const std::string address = argv[1];
  const int seconds = std::stoi(argv[2]);
  auto stub = own_stub(address);

  grpc::ClientContext session_context;
  pb::Empty empty;
  auto session_stream = stub->StartClientMonitoring(&session_context, empty);
  pb::ClientMonitoringResponse first;
  if (!session_stream->Read(&first)) {
    std::fprintf(stderr, "store_load_client: no session\n");
    return 1;
  }
  const std::string session = first.client_info().session_id();

  print_phase("idle", probe_while(address, seconds, 0, [](auto&) { return false; }));

  std::atomic<long> next_key{0};
  print_phase("inserts", probe_while(address, seconds, kInserters, [&](auto& loader) {
                return insert(loader, session, "bench_inserts", "key" + std::to_string(next_key++),
                              std::string(100, 'v'));
              }));

  const std::string big_value(kListingValueBytes, 'x');
  for (std::size_t i = 0; i < kListingValues; ++i) {
    if (!insert(*stub, session, "bench_listing", "key" + std::to_string(i), big_value)) {
      std::fprintf(stderr, "store_load_client: the listing store could not be filled\n");
      return 1;
    }
  }
  print_phase("listings", probe_while(address, seconds, kListers, [&](auto& loader) {
                grpc::ClientContext context;
                pb::GetAllRequest request;
                request.set_db_path("bench_listing");
                request.set_session_id(session);
                pb::GetAllResponse reply;
                return loader.GetAllValuesFromDb(&context, request, &reply).ok() &&
                       reply.items_size() == static_cast<int>(kListingValues);
              }));
  session_context.TryCancel();
  return 0;
}
