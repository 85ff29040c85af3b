#include "features/screen_light.hpp"

#include <optional>
#include <utility>

#include "features/thumbnail_rules.hpp"
#include "runtime/console_line.hpp"
#include "shared/global_instances.hpp"

namespace features {

ScreenLightContext ScreenLightContext::process_wide() {
  return ScreenLightContext{shared::active_clients(), io_client::screen_client(),
                            shared::screen_color()};
}

runtime::Task<void> screen_light_task(ScreenLightContext context) {
  runtime::print_line("--- [ScreenLight] Starting screen light feature... ---");
  co_await io_client::ScreenClient::connect(context.slot, context.active_clients);

  std::optional<io_client::ThumbnailStream> stream;
  {
    // Held from the listing until the stream is open, not while it is read.
    auto component = co_await context.slot->read();
    const auto screens = co_await component->list_screens();
    if (!screens || screens->empty()) co_return;
    stream = co_await component->get_stream(thumbnail_request(screens->front()));
  }
  if (!stream) co_return;

  while (true) {
    auto item = co_await stream->next();
    if (!item || !*item) co_return;
    const auto color = pixel_color((*item)->pixels());
    if (!color) continue;
    auto buffer = co_await context.screen_color->write();
    buffer->assign(color->begin(), color->end());
  }
}

runtime::JoinHandle<void> start_screen_light(ScreenLightContext context) {
  return runtime::spawn(screen_light_task(std::move(context)));
}

runtime::JoinHandle<void> start_screen_light() {
  return start_screen_light(ScreenLightContext::process_wide());
}

}  // namespace features
