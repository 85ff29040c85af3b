#include "sim_ble.hpp"

#include <algorithm>

#include "hid_devices.hpp"
#include "script_values.hpp"
#include "stopping.hpp"

namespace companions {
namespace {

constexpr std::uint8_t kReplyPrefix = 0x55;
constexpr std::uint8_t kReady = 0x77;
constexpr std::uint8_t kIdQuery = 0x8F;
constexpr std::uint8_t kLightModeQuery = 0x87;
constexpr std::uint64_t kMaxDelayMs = 3'600'000;
// How often a stream looks for answers that have fallen due.
constexpr auto kSlice = std::chrono::milliseconds(2);
// How long after it fell due an answer still reaches a stream that opens.
constexpr auto kLateOpening = std::chrono::milliseconds(500);

// "<ms|none>[,<ms|none>...]"
std::expected<std::vector<std::optional<std::chrono::milliseconds>>, std::string> parse_delays(
    std::string_view text) {
  // "20,none,5" gives 20 ms, no value, 5 ms. An empty piece, as after a trailing comma, is not
  // skipped but goes to parse_uint like any other word.
  std::vector<std::optional<std::chrono::milliseconds>> delays;
  while (true) {
    const auto comma = text.find(',');
    const auto word = text.substr(0, comma);
    if (word == "none") {
      delays.emplace_back(std::nullopt);
    } else {
      auto ms = parse_uint(word, kMaxDelayMs);
      if (!ms) return std::unexpected(ms.error());
      delays.emplace_back(std::chrono::milliseconds(*ms));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return delays;
}

}  // namespace

std::optional<std::expected<void, std::string>> apply_ble_setting(SimDevice& device,
                                                                  std::string_view name,
                                                                  std::string_view value) {
  if (device.kind != DeviceKind::ble) return std::nullopt;
  if (name == "ready_delay") {
    auto ms = parse_uint(value, kMaxDelayMs);
    if (!ms) return std::unexpected(ms.error());
    device.ble.ready_delay = std::chrono::milliseconds(*ms);
    return std::expected<void, std::string>{};
  }
  if (name != "reply_delays") return std::nullopt;
  auto delays = parse_delays(value);
  if (!delays) return std::unexpected(delays.error());
  device.ble.reply_delays = std::move(*delays);
  return std::expected<void, std::string>{};
}

void BleLink::on_write(const SimDevice& device, std::string_view data) {
  if (data.size() < 2) return;
  const auto report_id = data[0];
  const auto lead = static_cast<std::uint8_t>(data[1]);
  if (lead == kReady) {
    send_later(device.ble.ready_delay, {report_id, static_cast<char>(kReady)});
    return;
  }
  if (lead != kReplyPrefix || data.size() < 3) return;
  const auto command = static_cast<std::uint8_t>(data[2]);
  if (command != kIdQuery && command != kLightModeQuery) return;
  std::optional<std::chrono::milliseconds> delay;
  {
    std::lock_guard lock(mutex_);
    const auto& delays = device.ble.reply_delays;
    if (delays.empty()) return;
    delay = delays[std::min<std::uint64_t>(queries_++, delays.size() - 1)];
  }
  if (!delay) return;
  std::string reply{report_id, static_cast<char>(kReplyPrefix)};
  reply += answer_frame(device, command);
  send_later(*delay, std::move(reply));
}

void BleLink::send_later(std::chrono::milliseconds delay, std::string data) {
  const auto now = std::chrono::steady_clock::now();
  const auto due = now + delay;
  std::lock_guard lock(mutex_);
  // Queues and recent_ change under one lock, so a stream joining in listen gets this answer
  // exactly once, from one or the other.
  for (const auto& stream : streams_) stream->pending.push_back({due, data});
  std::erase_if(recent_, [&](const Pending& p) { return p.due + kLateOpening < now; });
  recent_.push_back({due, std::move(data)});
}

std::vector<std::string> BleLink::take_due(Stream& stream,
                                           std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& pending = stream.pending;
  // Answers are queued in sending order, so a ready report with no delay must overtake a 20 ms
  // reply queued before it. The stable sort keeps sending order for equal times.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.due < b.due; });
  std::vector<std::string> due;
  auto end = pending.begin();
  for (; end != pending.end() && end->due <= now; ++end) due.push_back(std::move(end->data));
  pending.erase(pending.begin(), end);
  return due;
}

grpc::Status BleLink::listen(grpc::ServerContext& context,
                             grpc::ServerWriter<hid::InputReport>& writer,
                             const SimDevice& device) {
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& answer : recent_) {
      // Checked again because recent_ is pruned only when something is sent. Answers not yet due
      // are copied too and keep their due time.
      if (answer.due + kLateOpening >= now) stream->pending.push_back(answer);
    }
    streams_.push_back(stream);
  }
  // Leaves the list on every return path; otherwise send_later would go on filling a queue that
  // nobody reads.
  struct Leave {
    BleLink& link;
    std::shared_ptr<Stream> stream;
    ~Leave() {
      std::lock_guard lock(link.mutex_);
      std::erase(link.streams_, stream);
    }
  } leave{*this, stream};

  const auto& end = device.listen_end;
  const auto start = std::chrono::steady_clock::now();
  std::size_t next_scripted = 0;
  std::uint64_t written = 0;
  // Sent after the stream has joined, so a client that waits for the metadata before its Write is
  // sure to be listening.
  writer.SendInitialMetadata();
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (end.after_time && now >= start + *end.after_time) return end.status;
    std::vector<std::string> out;
    for (; next_scripted < device.reports.size() && start + device.reports[next_scripted].at <= now;
         ++next_scripted) {
      out.push_back(device.reports[next_scripted].data);
    }
    for (auto& answer : take_due(*stream, now)) out.push_back(std::move(answer));
    for (auto& data : out) {
      if (end.after_items && written == *end.after_items) return end.status;
      hid::InputReport report;
      report.set_data(std::move(data));
      if (!writer.Write(report)) return grpc::Status::CANCELLED;
      ++written;
    }
    // Catches a count reached by the last report of this pass, and a count of 0 before anything is
    // due.
    if (end.after_items && written == *end.after_items) return end.status;
    if (auto paused = pause_for(context, kSlice); !paused.ok()) return paused;
  }
}

}  // namespace companions
