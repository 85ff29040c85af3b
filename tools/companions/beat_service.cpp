/*
 * Streams spectrum items over gRPC, one per response, going back to the first after the last. Key
 * handlers fill a BeatScript while the script is read, and the service then takes it over, so the
 * handlers have to run before the service is built.
 */
#include "beat_service.hpp"

#include <cmath>
#include <numbers>

#include "script_values.hpp"

namespace companions {
namespace {

constexpr int kDefaultBands = 32;
constexpr int kDefaultSteps = 48;

}  // namespace

void add_beat_keys(KeyHandlers& keys, BeatScript& script) {
  // Each call appends one item, and a word that is not a number refuses the value before anything
  // is added. The script is captured by reference and must outlive the handlers.
  keys["item"] = [&script](const std::string& value) -> std::expected<void, std::string> {
    std::vector<float> item;
    for (auto word : split_words(value)) {
      auto number = parse_float(word);
      if (!number) return std::unexpected(number.error());
      item.push_back(*number);
    }
    script.items.push_back(std::move(item));
    return {};
  };
  add_stream_keys(keys, script.plan);
}

std::vector<std::vector<float>> default_spectrum() {
  std::vector<std::vector<float>> items(kDefaultSteps);
  for (int step = 0; step < kDefaultSteps; ++step) {
    // One full sine turn spans the 48 steps, so the repeat from item 47 to item 0 shows no jump.
    // Values stay within 0.35 ± 0.3, that is 0.05 to 0.65.
    double phase = 2 * std::numbers::pi * step / kDefaultSteps;
    for (int band = 0; band < kDefaultBands; ++band) {
      items[step].push_back(static_cast<float>(0.35 + 0.3 * std::sin(phase + band * 0.4)));
    }
  }
  return items;
}

BeatService::BeatService(BeatScript script, const CommonSetup& setup)
    : script_(std::move(script)), setup_(setup) {
  if (script_.items.empty()) script_.items = default_spectrum();
}

grpc::Status BeatService::StreamData(
    grpc::ServerContext* context, const rhythm_analysis::StreamDataRequest*,
    grpc::ServerWriter<rhythm_analysis::StreamDataResponse>* writer) {
  // Recorded before the failure check, so calls answered with a scripted failure are recorded too.
  setup_.recorder().record("StreamData");
  if (auto failure = setup_.failure("StreamData")) return *failure;
  return run_stream(*context, *writer, script_.plan, [this](std::uint64_t index) {
    rhythm_analysis::StreamDataResponse response;
    // With 48 items, index 48 gives item 0 again. The constructor ensures there is at least one
    // item, so the modulo never divides by zero.
    const auto& values = script_.items[index % script_.items.size()];
    response.mutable_spectrum_data()->Assign(values.begin(), values.end());
    return response;
  });
}

}  // namespace companions
