#pragma once

#include <memory>
#include <vector>

#include "io_client/rhythm_client.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace features {

// What the music-rhythm task works on: the process-wide instances, or a
// test's own.
struct MusicRhythmContext {
  io_client::ActiveClientsLock active_clients;
  io_client::RhythmClientSlot slot;
  std::shared_ptr<runtime::RwLock<std::vector<float>>> rhythm_data;

  // ACTIVE_CLIENTS, RHYTHM_CLIENT and RHYTHM_DATA.
  static MusicRhythmContext process_wide();
};

// Connects the rhythm client, opens the rhythm service's stream and publishes
// the 22 levels of every item to `rhythm_data`. Ends by itself when there is
// no client, the stream cannot be opened, ends or fails, or an item holds
// fewer than 22 values.
runtime::Task<void> music_rhythm_task(MusicRhythmContext context);

// Spawns music_rhythm_task on the current runtime and returns its handle at
// once; the process-wide instances without an argument.
runtime::JoinHandle<void> start_music_rhythm(MusicRhythmContext context);
runtime::JoinHandle<void> start_music_rhythm();

}  // namespace features
