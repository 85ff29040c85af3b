#include "features/music_rhythm.hpp"

#include <optional>
#include <span>
#include <utility>

#include "features/rhythm_levels.hpp"
#include "runtime/console_line.hpp"
#include "shared/global_instances.hpp"

namespace features {

MusicRhythmContext MusicRhythmContext::process_wide() {
  return MusicRhythmContext{shared::active_clients(), io_client::rhythm_client(),
                            shared::rhythm_data()};
}

runtime::Task<void> music_rhythm_task(MusicRhythmContext context) {
  runtime::print_line("--- [MusicRhythm] Starting music rhythm feature... ---");
  co_await io_client::RhythmClient::connect(context.slot, context.active_clients);

  std::optional<io_client::RhythmStream> stream;
  {
    // Held until the call has answered, not while the stream is read.
    auto component = co_await context.slot->read();
    stream = co_await component->get_stream();
  }
  if (!stream) co_return;

  std::vector<float> previous;
  while (true) {
    auto item = co_await stream->next();
    if (!item || !*item) co_return;
    const auto& spectrum = (*item)->spectrum_data();
    previous = item_levels(std::span<const float>(spectrum.data(), spectrum.size()), previous);
    const auto published = published_levels(previous);
    if (!published) co_return;
    auto levels = co_await context.rhythm_data->write();
    levels->assign(published->begin(), published->end());
  }
}

runtime::JoinHandle<void> start_music_rhythm(MusicRhythmContext context) {
  return runtime::spawn(music_rhythm_task(std::move(context)));
}

runtime::JoinHandle<void> start_music_rhythm() {
  return start_music_rhythm(MusicRhythmContext::process_wide());
}

}  // namespace features
