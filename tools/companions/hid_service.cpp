/*
 * Plays the HID bridge from a script: it streams monitoring items and input reports on their
 * timelines and answers reads and writes per device. The constructor builds one state per device
 * path, and calls on a path reach it through device_for(), which also applies scripted failures.
 * Monitoring affects the other calls: a removal played on one stream makes the path answer
 * NOT_FOUND everywhere until an arrival brings it back. Feature reports sent and read share the
 * device's state under its mutex.
 */
#include "hid_service.hpp"

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>

#include <chrono>
#include <thread>

#include "hid_record.hpp"

namespace companions {
namespace {

// The event types that announce and withdraw an interface.
constexpr std::int32_t kDetach = 0;
constexpr std::int32_t kArrival = 1;
constexpr std::int32_t kRemoval = 2;
constexpr std::int32_t kAttach = 4;

hid::ClientInfo stream_client_info(std::uint64_t stream) {
  hid::ClientInfo info;
  info.set_client_id(stream);
  info.set_session_id(fmt::format("sim-session-{}", stream));
  return info;
}

std::vector<MonitorItem> default_monitor_items() {
  return {{std::chrono::milliseconds(0), ClientInfoItem{}},
          {std::chrono::milliseconds(0), ArrivalsItem{}}};
}

// The monitoring stream's item for `kind`, given the stream's request and own
// ClientInfo.
hid::MonitoringResponse monitoring_item(const MonitorItemKind& kind,
                                        const hid::StartDeviceMonitoringRequest& request,
                                        const std::vector<SimDevice>& devices,
                                        const hid::ClientInfo& own_info) {
  hid::MonitoringResponse response;
  if (const auto* item = std::get_if<ClientInfoItem>(&kind)) {
    *response.mutable_client_info() = item->info.value_or(own_info);
  } else if (const auto* item = std::get_if<ArrivalsItem>(&kind)) {
    // Taken before the loop, so that filters no device passes still produce a list, an empty one,
    // and not a response with neither member.
    auto* list = response.mutable_device_event_list();
    for (const auto& device : devices) {
      if (!item->all_devices && !passes_filters(device.hid, request.filters())) continue;
      auto* event = list->add_events();
      event->set_event_type(kArrival);
      *event->mutable_device() = device.hid;
    }
  } else if (const auto* item = std::get_if<EventsItem>(&kind)) {
    auto* list = response.mutable_device_event_list();
    for (const auto& scripted : item->events) {
      auto* event = list->add_events();
      event->set_event_type(scripted.type);
      if (scripted.device) *event->mutable_device() = *scripted.device;
    }
  } else if (const auto* item = std::get_if<RawItem>(&kind)) {
    // Kept as unknown fields, the bytes go out as they are, whatever they mean.
    response.GetReflection()->MutableUnknownFields(&response)->ParseFromString(item->bytes);
  }
  return response;
}

}  // namespace

// Each state points into script_.devices, so that vector must stay unchanged from here on, and
// `setup` must outlive the service. No state is added or erased later, which lets calls search
// devices_ without a lock.
HidService::HidService(HidScript script, const CommonSetup& setup)
    : script_(std::move(script)), setup_(setup) {
  if (script_.monitor_items.empty()) script_.monitor_items = default_monitor_items();
  for (const auto& device : script_.devices) {
    auto& state = devices_.try_emplace(device.hid.path()).first->second;
    state.device = &device;
    if (device.kind == DeviceKind::dongle) state.dongle.emplace(device.dongle);
  }
}

// Checks in a fixed order: the failure scripted for the whole method, then the path, then the
// device's own failure. An unplugged device therefore answers NOT_FOUND even when it has a failure
// scripted for the method.
std::expected<HidService::DeviceState*, grpc::Status> HidService::device_for(
    std::string_view method, const std::string& path) {
  if (auto failure = setup_.failure(method)) return std::unexpected(*failure);
  auto found = devices_.find(path);
  if (found == devices_.end() || found->second.unplugged) {
    return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND,
                                        fmt::format("no HID device has the path '{}'", path)));
  }
  const auto& failures = found->second.device->failures;
  if (auto failure = failures.find(method); failure != failures.end()) {
    return std::unexpected(failure->second);
  }
  return &found->second;
}

// The flags are shared by all streams, so a removal played to one client unplugs the device for
// the others too. Events apply in order: a removal followed by an arrival in one item leaves the
// device plugged in. Types outside the four constants change nothing.
void HidService::follow_plugging(const MonitorItemKind& kind) {
  const auto* item = std::get_if<EventsItem>(&kind);
  if (item == nullptr) return;
  for (const auto& scripted : item->events) {
    if (!scripted.device) continue;
    auto found = devices_.find(scripted.device->path());
    if (found == devices_.end()) continue;
    if (scripted.type == kRemoval || scripted.type == kDetach) found->second.unplugged = true;
    if (scripted.type == kArrival || scripted.type == kAttach) found->second.unplugged = false;
  }
}

// Looks the device up without device_for(), so failures and unplugged devices are delayed too,
// while an unknown path answers at once. No mutex is held during the sleep.
void HidService::delay_reply(const std::string& path) const {
  auto found = devices_.find(path);
  if (found != devices_.end()) std::this_thread::sleep_for(found->second.device->reply_delay);
}

grpc::Status HidService::StartDeviceMonitoring(
    grpc::ServerContext* context, const hid::StartDeviceMonitoringRequest* request,
    grpc::ServerWriter<hid::MonitoringResponse>* writer) {
  setup_.recorder().record(describe_monitoring_request(*request));
  if (auto failure = setup_.failure("StartDeviceMonitoring")) return *failure;
  // The argument is evaluated even when the script gives a client_info, so the counter advances
  // for each stream that gets here. Without one, the first stream has id 1 and "sim-session-1".
  auto own_info = script_.client_info.value_or(stream_client_info(++streams_));
  const auto& items = script_.monitor_items;
  return play_timeline(
      *context, *writer, items.size(), [&](std::size_t i) { return items[i].at; },
      [&](std::size_t i) {
        // Done before the item is returned for sending, so a client that has read a removal
        // already finds the path gone.
        follow_plugging(items[i].kind);
        return monitoring_item(items[i].kind, *request, script_.devices, own_info);
      },
      script_.monitor_end);
}

grpc::Status HidService::ListenToReports(grpc::ServerContext* context,
                                         const hid::ListenToReportsRequest* request,
                                         grpc::ServerWriter<hid::InputReport>* writer) {
  setup_.recorder().record(describe_listen_request(*request));
  auto state = device_for("ListenToReports", request->path());
  if (!state) return state.error();
  const auto& device = *(*state)->device;
  if (device.kind == DeviceKind::ble) return (*state)->ble.listen(*context, *writer, device);
  return play_timeline(
      *context, *writer, device.reports.size(), [&](std::size_t i) { return device.reports[i].at; },
      [&](std::size_t i) {
        hid::InputReport report;
        report.set_data(device.reports[i].data);
        return report;
      },
      device.listen_end);
}

grpc::Status HidService::Write(grpc::ServerContext*, const hid::WriteRequest* request,
                               hid::WriteResponse*) {
  setup_.recorder().record(describe_report_request("Write", *request));
  delay_reply(request->path());
  auto state = device_for("Write", request->path());
  if (!state) return state.error();
  if ((*state)->device->kind == DeviceKind::ble)
    (*state)->ble.on_write(*(*state)->device, request->data());
  return grpc::Status::OK;
}

grpc::Status HidService::SendFeatureReport(grpc::ServerContext*,
                                           const hid::SendFeatureReportRequest* request,
                                           hid::SendFeatureReportResponse*) {
  setup_.recorder().record(describe_report_request("SendFeatureReport", *request));
  delay_reply(request->path());
  auto state = device_for("SendFeatureReport", request->path());
  if (!state) return state.error();
  // Guards last_feature and the dongle, which GetFeatureReport() reads on other threads.
  std::lock_guard lock((*state)->mutex);
  (*state)->last_feature = request->data();
  if ((*state)->dongle) (*state)->dongle->on_feature(request->data());
  return grpc::Status::OK;
}

grpc::Status HidService::GetFeatureReport(grpc::ServerContext* context,
                                          const hid::GetFeatureReportRequest* request,
                                          hid::FeatureReportResponse* response) {
  delay_reply(request->path());
  auto state = device_for("GetFeatureReport", request->path());
  // A failed or hung read has no reply to show, so it is recorded here; an answered one is
  // recorded further down, together with its reply.
  if (!state || (*state)->device->hung_reads) {
    setup_.recorder().record(describe_report_request("GetFeatureReport", *request));
  }
  if (!state) return state.error();
  // Holds the call and its thread until the call is cancelled, checking every 10 ms. Such a read
  // is not counted in `reads`.
  if ((*state)->device->hung_reads) {
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return grpc::Status(grpc::StatusCode::CANCELLED, "the client gave up");
  }
  std::string reply;
  {
    std::lock_guard lock((*state)->mutex);
    const auto& device = *(*state)->device;
    // Silent reads get an empty reply but still count: with silent_reads at 2, the reads numbered
    // 0 and 1 stay empty and the third is answered. With kAllReads no count ever ends the silence.
    if (device.silent_reads != kAllReads && (*state)->reads >= device.silent_reads) {
      reply = (*state)->dongle ? (*state)->dongle->reply(request->data())
                               : feature_answer(device, (*state)->last_feature, request->data());
    }
    ++(*state)->reads;
  }
  // Must come before the move below, which gives the reply's data away.
  setup_.recorder().record(describe_report_request("GetFeatureReport", *request, &reply));
  response->set_data(std::move(reply));
  return grpc::Status::OK;
}

grpc::Status HidService::GetVersion(grpc::ServerContext*, const hid::VersionRequest*,
                                    hid::VersionResponse* response) {
  setup_.recorder().record("GetVersion");
  if (auto failure = setup_.failure("GetVersion")) return *failure;
  *response = script_.version;
  return grpc::Status::OK;
}

}  // namespace companions
