#pragma once

#include <vector>

#include "common_setup.hpp"
#include "rhythm_analysis.grpc.pb.h"
#include "stream_plan.hpp"

namespace companions {

// What beat_host.exe streams: the spectrum items in order (repeated unless the
// plan ends the stream first) and their pace.
struct BeatScript {
  std::vector<std::vector<float>> items;
  StreamPlan plan;
};

// Adds the key item (one item of blank-separated values) and the stream keys.
void add_beat_keys(KeyHandlers& keys, BeatScript& script);

// A plausible spectrum: 32 values per item, rising and falling over 48 items.
std::vector<std::vector<float>> default_spectrum();

class BeatService final : public rhythm_analysis::RhythmAnalysisService::Service {
 public:
  // Streams `script.items`, or default_spectrum() when the script gave none.
  BeatService(BeatScript script, const CommonSetup& setup);

  grpc::Status StreamData(grpc::ServerContext* context,
                          const rhythm_analysis::StreamDataRequest* request,
                          grpc::ServerWriter<rhythm_analysis::StreamDataResponse>* writer) override;

 private:
  BeatScript script_;
  const CommonSetup& setup_;
};

}  // namespace companions
