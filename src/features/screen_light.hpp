#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "io_client/screen_client.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace features {

// What the screen-light task works on: the process-wide instances, or a
// test's own.
struct ScreenLightContext {
  io_client::ActiveClientsLock active_clients;
  io_client::ScreenClientSlot slot;
  std::shared_ptr<runtime::RwLock<std::vector<std::uint8_t>>> screen_color;

  // ACTIVE_CLIENTS, SCREEN_CLIENT and SCREEN_COLOR.
  static ScreenLightContext process_wide();
};

// Connects the screen client, streams 1 by 1 thumbnails of the centred crop
// of the first listed screen and publishes each 4-byte pixel's colour to
// `screen_color`. Ends by itself when there is no client or no screen, a
// call fails, or the stream ends or fails.
runtime::Task<void> screen_light_task(ScreenLightContext context);

// Spawns screen_light_task on the current runtime and returns its handle at
// once; the process-wide instances without an argument.
runtime::JoinHandle<void> start_screen_light(ScreenLightContext context);
runtime::JoinHandle<void> start_screen_light();

}  // namespace features
