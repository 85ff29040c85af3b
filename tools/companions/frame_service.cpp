/*
 * Turns script lines into a list of screens and a list of thumbnail pixels, then serves them over
 * gRPC. The key handlers check a value and store the result in one FrameScript; the FrameService
 * constructor takes a script by value and fills in a default screen or pixel where none was given.
 * Both calls record themselves before they look for a scripted failure, so a call that is made to
 * fail still leaves its line. The handlers hold a reference to the script, which has to outlive
 * them.
 */
#include "frame_service.hpp"

#include <fmt/format.h>

#include "script_values.hpp"

namespace companions {
namespace {

constexpr std::uint64_t kMaxScreenId = UINT32_MAX;
constexpr std::uint64_t kMaxScreenSide = UINT32_MAX;
constexpr std::uint64_t kMaxChannel = 255;
// R, G, B, A; the literal holds a zero byte, so its length is given.
constexpr std::string_view kDefaultPixel("\xFF\x80\x00\xFF", 4);

screen::Screen default_screen() {
  screen::Screen display;
  display.set_id(1);
  display.set_name("Simulated Display");
  display.set_width(1920);
  display.set_height(1080);
  display.set_is_primary(true);
  return display;
}

std::expected<screen::Screen, std::string> parse_screen(const std::string& value) {
  auto words = split_words(value, 5);
  // The name is the fifth word and may be left out; the screen then has no name set.
  if (words.size() < 4) {
    return std::unexpected(
        std::string("expected: <id> <width> <height> <primary|secondary> [name]"));
  }
  auto id = parse_uint(words[0], kMaxScreenId);
  auto width = parse_uint(words[1], kMaxScreenSide);
  auto height = parse_uint(words[2], kMaxScreenSide);
  // The results are checked in word order, so the message is about the first bad number.
  for (const auto* number : {&id, &width, &height}) {
    if (!*number) return std::unexpected(number->error());
  }
  if (words[3] != "primary" && words[3] != "secondary") {
    return std::unexpected(fmt::format("'{}' is neither primary nor secondary", words[3]));
  }
  screen::Screen display;
  display.set_id(static_cast<std::uint32_t>(*id));
  display.set_width(static_cast<std::uint32_t>(*width));
  display.set_height(static_cast<std::uint32_t>(*height));
  display.set_is_primary(words[3] == "primary");
  if (words.size() > 4) display.set_name(std::string(words[4]));
  return display;
}

std::expected<std::string, std::string> parse_pixel(const std::string& value) {
  auto words = split_words(value);
  if (words.size() != 3 && words.size() != 4) {
    return std::unexpected(std::string("expected: <r> <g> <b> [a]"));
  }
  std::string rgba;
  for (auto word : words) {
    auto channel = parse_uint(word, kMaxChannel);
    if (!channel) return std::unexpected(channel.error());
    rgba.push_back(static_cast<char>(*channel));
  }
  // Three channels mean an opaque pixel: 255 128 0 becomes FF 80 00 FF, the same bytes as
  // kDefaultPixel.
  if (rgba.size() == 3) rgba.push_back('\xFF');
  return rgba;
}

}  // namespace

void add_frame_keys(KeyHandlers& keys, FrameScript& script) {
  keys["screen"] = [&script](const std::string& value) -> std::expected<void, std::string> {
    // A list that exists but is empty stands for no_screens, as this handler adds a screen right
    // after creating the list. No list at all means that neither key was seen.
    if (script.screens && script.screens->empty()) {
      return std::unexpected(std::string("an earlier line says no_screens"));
    }
    auto display = parse_screen(value);
    if (!display) return std::unexpected(display.error());
    if (!script.screens) script.screens.emplace();
    script.screens->push_back(*display);
    return {};
  };
  keys["no_screens"] = [&script](const std::string& value) -> std::expected<void, std::string> {
    if (!value.empty()) return std::unexpected(std::string("takes no value"));
    if (script.screens && !script.screens->empty()) {
      return std::unexpected(std::string("earlier lines list screens"));
    }
    // Leaves an empty list rather than none, which keeps the constructor from adding the default
    // screen.
    script.screens.emplace();
    return {};
  };
  keys["pixel"] = [&script](const std::string& value) -> std::expected<void, std::string> {
    auto rgba = parse_pixel(value);
    if (!rgba) return std::unexpected(rgba.error());
    script.thumbnails.push_back(*rgba);
    return {};
  };
  keys["pixels"] = [&script](const std::string& value) -> std::expected<void, std::string> {
    auto bytes = parse_hex_bytes(value);
    if (!bytes) return std::unexpected(bytes.error());
    // The bytes go in as they are: unlike pixel, no alpha byte is added and no length is checked.
    script.thumbnails.push_back(*bytes);
    return {};
  };
  add_stream_keys(keys, script.plan);
}

std::string describe_thumbnail_request(const screen::ThumbnailRequest& request) {
  return fmt::format(
      "StreamScreenThumbnails screen_id={} crop_x={} crop_y={} crop_width={} crop_height={} "
      "thumbnail_width={} thumbnail_height={}",
      request.screen_id(), request.crop_x(), request.crop_y(), request.crop_width(),
      request.crop_height(), request.thumbnail_width(), request.thumbnail_height());
}

// The setup is kept by reference and must outlive the service.
FrameService::FrameService(FrameScript script, const CommonSetup& setup)
    : script_(std::move(script)), setup_(setup) {
  // ListScreens dereferences script_.screens and StreamScreenThumbnails divides by the number of
  // thumbnails, so both rely on these two lines having left a value in the one and an entry in the
  // other.
  if (!script_.screens) script_.screens = std::vector{default_screen()};
  if (script_.thumbnails.empty()) script_.thumbnails.emplace_back(kDefaultPixel);
}

grpc::Status FrameService::ListScreens(grpc::ServerContext*, const screen::ListScreensRequest*,
                                       screen::ListScreensResponse* response) {
  setup_.recorder().record("ListScreens");
  if (auto failure = setup_.failure("ListScreens")) return *failure;
  response->mutable_screens()->Assign(script_.screens->begin(), script_.screens->end());
  return grpc::Status::OK;
}

grpc::Status FrameService::StreamScreenThumbnails(
    grpc::ServerContext* context, const screen::ThumbnailRequest* request,
    grpc::ServerWriter<screen::ThumbnailResponse>* writer) {
  setup_.recorder().record(describe_thumbnail_request(*request));
  if (auto failure = setup_.failure("StreamScreenThumbnails")) return *failure;
  return run_stream(*context, *writer, script_.plan, [this](std::uint64_t index) {
    screen::ThumbnailResponse response;
    // Starts over after the last entry: with 3 thumbnails, index 4 gives entry 1.
    response.set_pixels(script_.thumbnails[index % script_.thumbnails.size()]);
    return response;
  });
}

}  // namespace companions
