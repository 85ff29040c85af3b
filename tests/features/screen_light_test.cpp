#include "features/screen_light.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../io_client/console_capture.hpp"
#include "../io_client/peer_fixture.hpp"

namespace {

using runtime::testing::eventually;
using stand_in::ConsoleCapture;
using Color = std::vector<std::uint8_t>;

screen::Screen screen_of(std::uint32_t id, std::uint32_t width, std::uint32_t height, bool primary,
                         std::string name = "") {
  screen::Screen one;
  one.set_id(id);
  one.set_width(width);
  one.set_height(height);
  one.set_is_primary(primary);
  one.set_name(std::move(name));
  return one;
}

screen::ThumbnailResponse thumbnail(std::string pixels) {
  screen::ThumbnailResponse item;
  item.set_pixels(std::move(pixels));
  return item;
}

// Packs one pixel in the byte order red, green, blue, alpha.
screen::ThumbnailResponse rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return thumbnail(std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b),
                               static_cast<char>(a)});
}

class ScreenLight : public stand_in::PeerFixture {
 protected:
  void SetUp() override {
    // Runs after the members are built, so the server already exists when the channel to it is
    // made. Tests without a client undo this with clear_clients.
    file(ondara_manager::ScreenCapture, shared::ScreenServiceClient{channel_to(server_)});
  }

  runtime::JoinHandle<void> start() {
    return runtime::spawn(runtime_.executor(), features::screen_light_task(context_));
  }

  Color color() { return snapshot(context_.screen_color); }

  // try_write does not wait: it gives a guard only if nobody holds the lock. The guard is a
  // temporary and is released before this returns, so the probe does not block the task.
  bool slot_free() { return context_.slot->try_write().has_value(); }

  // The server refers to the service, so the service is declared first and destroyed last of the
  // two.
  stand_in::ScreenService service_;
  stand_in::Server server_{service_};
  features::ScreenLightContext context_{active_,
                                        io_client::new_client_slot<io_client::ScreenClient>(),
                                        std::make_shared<runtime::RwLock<Color>>()};
};

TEST_F(ScreenLight, StreamsTheCentredCropOfTheFirstScreenIntoTheColor) {
  service_.screens({screen_of(1, 2560, 1440, true, "Main")});
  // Without an end the stream stays open after its item, which lets the test look at the slot
  // while the task is still reading.
  service_.script({.items = {rgba(200, 100, 50, 128)}});
  ConsoleCapture console;
  auto task = start();
  // Once the colour has arrived, the request has been received and the lines up to the stream's
  // success have been printed, so the checks below need no further waits.
  ASSERT_TRUE(eventually([&] { return color() == Color{100, 50, 25}; }));

  const auto requests = service_.thumbnail_requests();
  // An ASSERT, because the lines below index into the vector.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].screen_id(), 1u);
  EXPECT_EQ(requests[0].crop_x(), 0);
  EXPECT_EQ(requests[0].crop_y(), 175);
  EXPECT_EQ(requests[0].crop_width(), 2560u);
  EXPECT_EQ(requests[0].crop_height(), 1089u);
  EXPECT_EQ(requests[0].thumbnail_width(), 1u);
  EXPECT_EQ(requests[0].thumbnail_height(), 1u);
  EXPECT_EQ(console.out(),
            "--- [ScreenLight] Starting screen light feature... ---\n"
            "[ScreenClient] ✅ SCREEN GRPC Connected\n"
            "[ScreenClient] ✅ SCREEN GRPC List Screens Success\n"
            "[ScreenClient]   - Screens: [Screen { id: 1, name: \"Main\", width: 2560, height: "
            "1440, is_primary: true }]\n"
            "[ScreenClient] ✅ SCREEN GRPC Get Stream Success\n");
  // The slot is free while the stream is read.
  EXPECT_TRUE(slot_free());

  task.abort();
  // Aborting the task must also end the call at the service, and the last colour stays in place.
  EXPECT_TRUE(eventually([&] { return service_.record.open == 0; }));
  EXPECT_EQ(color(), (Color{100, 50, 25}));
}

TEST_F(ScreenLight, UsesTheFirstListedScreenEvenWhenAnotherIsPrimary) {
  // The two screens differ in id and size, so the request shows which one was used: 1920x1080
  // gives y 131 and height 817, while the primary screen would give 175 and 1089.
  service_.screens({screen_of(7, 1920, 1080, false), screen_of(8, 2560, 1440, true)});
  service_.script({.items = {rgba(255, 128, 0, 255)}, .end = grpc::Status::OK});
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  const auto requests = service_.thumbnail_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].screen_id(), 7u);
  EXPECT_EQ(requests[0].crop_y(), 131);
  EXPECT_EQ(requests[0].crop_height(), 817u);
  EXPECT_EQ(color(), (Color{255, 128, 0}));
}

TEST_F(ScreenLight, ItemsOfOtherSizesAreSkipped) {
  service_.screens({screen_of(1, 1920, 1080, true)});
  // Items of 0, 3 and 8 bytes sit between two valid ones. They must not end the stream, or the
  // second valid item would never arrive, and the last bad one must not clear the colour: 255 at
  // alpha 1 leaves 1 in each channel.
  service_.script({.items = {rgba(100, 200, 255, 254), thumbnail(""), thumbnail("abc"),
                             thumbnail("abcdefgh"), rgba(255, 255, 255, 1), thumbnail("xyz")},
                   .end = grpc::Status::OK});
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(color(), (Color{1, 1, 1}));
}

TEST_F(ScreenLight, NoScreenEndsTheTaskWithoutAStream) {
  service_.screens({});
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_THAT(console.out(),
              ::testing::EndsWith("[ScreenClient] ✅ SCREEN GRPC List Screens Success\n"
                                  "[ScreenClient]   - Screens: []\n"));
  // This counter covers stream calls only. The listing did take place and is counted separately in
  // list_calls.
  EXPECT_EQ(service_.record.calls, 0);
  EXPECT_TRUE(slot_free());
}

TEST_F(ScreenLight, FailedListingIsReportedOnStandardErrorAndEndsTheTask) {
  service_.screens({}, grpc::Status(grpc::StatusCode::INTERNAL, "no display"));
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  // A failed listing goes to standard error, whereas a refused stream is printed on standard
  // output.
  EXPECT_THAT(console.err(),
              ::testing::HasSubstr("❌ SCREEN GRPC Failed to List Screens: status: 'Internal "
                                   "error', self: \"no display\"\n"));
  EXPECT_THAT(console.out(), ::testing::EndsWith("[ScreenClient] ✅ SCREEN GRPC Connected\n"));
  EXPECT_EQ(service_.record.calls, 0);
  EXPECT_TRUE(slot_free());
  EXPECT_TRUE(color().empty());
}

TEST_F(ScreenLight, RefusedStreamIsPrintedAndEndsTheTask) {
  service_.screens({screen_of(1, 1920, 1080, true)});
  // With an empty status message the printed text ends after the description and has no self part.
  service_.script({.refuse = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "")});
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_THAT(console.out(),
              ::testing::EndsWith("[ScreenClient] ❌ SCREEN GRPC Failed to Get Stream: status: "
                                  "'The caller does not have permission to execute the specified "
                                  "operation'\n"));
  EXPECT_TRUE(slot_free());
}

TEST_F(ScreenLight, WithoutAClientEndsWithoutCallingTheService) {
  clear_clients();
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(console.out(),
            "--- [ScreenLight] Starting screen light feature... ---\n"
            "[ScreenClient] ⚠️ SCREEN GRPC Client not available in ACTIVE_CLIENTS yet\n"
            "[ScreenClient] ❌ List Screens SCREEN GRPC Failed to Get Client\n");
  // The missing client is noticed before the first request, so not even a listing reaches the
  // service.
  EXPECT_EQ(service_.list_calls, 0);
}

}  // namespace
