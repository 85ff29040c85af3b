#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common_setup.hpp"
#include "screen.grpc.pb.h"
#include "stream_plan.hpp"

namespace companions {

// What frame_host.exe serves: its screen list (none given: one 1920 by 1080
// primary screen), the pixel bytes of the thumbnails in order (none given:
// one orange RGBA pixel) and the stream's pace.
struct FrameScript {
  std::optional<std::vector<screen::Screen>> screens;
  std::vector<std::string> thumbnails;
  StreamPlan plan;
};

// Adds the keys screen, no_screens, pixel (R G B [A]), pixels (raw bytes in
// hexadecimal, any length) and the stream keys.
void add_frame_keys(KeyHandlers& keys, FrameScript& script);

// The record line of a thumbnail request: every field, zeros included.
std::string describe_thumbnail_request(const screen::ThumbnailRequest& request);

class FrameService final : public screen::ScreenService::Service {
 public:
  FrameService(FrameScript script, const CommonSetup& setup);

  grpc::Status ListScreens(grpc::ServerContext* context, const screen::ListScreensRequest* request,
                           screen::ListScreensResponse* response) override;

  grpc::Status StreamScreenThumbnails(
      grpc::ServerContext* context, const screen::ThumbnailRequest* request,
      grpc::ServerWriter<screen::ThumbnailResponse>* writer) override;

 private:
  FrameScript script_;
  const CommonSetup& setup_;
};

}  // namespace companions
