/*
 * Runs FrameService through run_companion, with the script keys that add_frame_keys adds.
 */
#include "companion.hpp"
#include "frame_service.hpp"

int main() {
  using namespace companions;
  return run_companion<FrameService>({"frame_host.exe", "ONDARA_FRAME_SCRIPT", 3840},
                                     {"ListScreens", "StreamScreenThumbnails"}, add_frame_keys);
}
