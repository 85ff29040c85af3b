// The yardstick of the device benchmark: a plain grpc++ synchronous client
// that does the lighting loop's work for the same simulated keyboards, one
// thread per device, each pausing 20 ms and then sending one Screen frame
// with SendFeatureReport. It prints what devices_bench prints (measurement
// window, its CPU time over it, resident memory); the frames come from the
// bridge's record.
//
//   grpc_frame_client <bridge address> <devices> <seconds>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hid.grpc.pb.h"
#include "process_figures.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kFramePause = 20ms;

using bench::cpu_seconds;
using bench::monotonic_seconds;
using bench::resident_kib;

// The paths of the first `devices` interfaces that the bridge reports, and
// the session id it hands out.
bool find_devices(hid::HidService::Stub& stub, std::size_t devices, std::vector<std::string>& paths,
                  std::string& session_id) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  hid::StartDeviceMonitoringRequest request;
  request.add_filters();  // no field set: every device passes
  auto reader = stub.StartDeviceMonitoring(&context, request);
  hid::MonitoringResponse response;
  while (paths.size() < devices && reader->Read(&response)) {
    if (response.has_client_info()) session_id = response.client_info().session_id();
    for (const auto& event : response.device_event_list().events()) {
      if (event.event_type() == 1 && paths.size() < devices) paths.push_back(event.device().path());
    }
  }
  context.TryCancel();
  reader->Finish();
  return paths.size() == devices;
}

// The same bytes the manager's USB light task sends in Screen mode: report
// id 6, the Screen frame 0x0E, the colour, zero padding and the checksum.
std::string screen_report() {
  std::string data(65, '\0');
  data[0] = 0x06;
  data[1] = 0x0E;
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < 8; ++i) sum += static_cast<std::uint8_t>(data[i]);
  data[8] = static_cast<char>(static_cast<std::uint8_t>(~sum));
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: grpc_frame_client <bridge address> <devices> <seconds>\n");
    return 2;
  }
  const std::size_t devices = std::stoul(argv[2]);
  const int seconds = std::stoi(argv[3]);
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  auto stub = hid::HidService::NewStub(channel);
  std::vector<std::string> paths;
  std::string session_id;
  if (!find_devices(*stub, devices, paths, session_id)) {
    std::fprintf(stderr, "grpc_frame_client: the bridge reported %zu of %zu devices\n",
                 paths.size(), devices);
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  for (const auto& path : paths) {
    threads.emplace_back([&, path] {
      hid::SendFeatureReportRequest request;
      request.set_path(path);
      request.set_data(screen_report());
      request.set_session_id(session_id);
      while (!stop.load()) {
        std::this_thread::sleep_for(kFramePause);
        grpc::ClientContext context;
        hid::SendFeatureReportResponse reply;
        if (!stub->SendFeatureReport(&context, request, &reply).ok()) ++failures;
      }
    });
  }
  // Past the start-up and the first frames, as devices_bench.
  std::this_thread::sleep_for(1s);
  const double start = monotonic_seconds();
  const double cpu_start = cpu_seconds();
  bench::announce_window();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu_end = cpu_seconds();
  const double end = monotonic_seconds();
  const long rss = resident_kib();
  stop = true;
  for (auto& thread : threads) thread.join();
  std::printf("window %.6f %.6f\ncpu_seconds %.6f\nrss_kib %ld\nfailures %ld\n", start, end,
              cpu_end - cpu_start, rss, failures.load());
  return 0;
}
