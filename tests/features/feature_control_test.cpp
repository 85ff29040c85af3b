#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../io_client/peer_fixture.hpp"
#include "../runtime/test_support.hpp"
#include "features/music_rhythm.hpp"
#include "features/open_close_controller.hpp"
#include "features/screen_light.hpp"
#include "features/system_info_sync.hpp"

namespace {

using ondara_manager::FeatureType;
using runtime::testing::eventually;
using Outcome = std::expected<std::string, std::string>;

// start_feature and stop_feature over fresh state, the feature tasks talking
// to stand-ins. Each task started is counted while it lives.
class FeatureControl : public stand_in::PeerFixture {
 protected:
  FeatureControl() {
    // No end status is given, so the stream stays open after its one item and the task runs until
    // it is stopped.
    rhythm_.script({.items = {rhythm_item()}});
    screens_.screens({screen_of(1920, 1080)});
    screens_.script({.items = {}});
    system_info_.answer({});
  }

  void file_all() {
    file(ondara_manager::Rhythm, shared::RhythmServiceClient{channel_to(peers_.rhythm_server)});
    file(ondara_manager::ScreenCapture,
         shared::ScreenServiceClient{channel_to(peers_.screen_server)});
    file(ondara_manager::SystemInfo,
         shared::SystemInfoServiceClient{channel_to(peers_.system_info_server)});
  }

  Outcome start(FeatureType feature) {
    return runtime_.block_on(features::start_feature(control_, feature));
  }
  Outcome stop(FeatureType feature) {
    return runtime_.block_on(features::stop_feature(control_, feature));
  }

  static rhythm_analysis::StreamDataResponse rhythm_item() {
    rhythm_analysis::StreamDataResponse item;
    for (int i = 0; i < 22; ++i) item.add_spectrum_data(0.375f);
    return item;
  }
  static screen::Screen screen_of(std::uint32_t width, std::uint32_t height) {
    screen::Screen one;
    one.set_id(1);
    one.set_width(width);
    one.set_height(height);
    return one;
  }

  // The feature's task, kept count of while its frame lives. The count goes
  // with a parameter, which the frame holds from its making: a task aborted
  // before it began never runs its body.
  static runtime::Task<void> counted(runtime::Task<void> body,
                                     [[maybe_unused]] std::shared_ptr<void> alive) {
    co_await std::move(body);
  }

  runtime::JoinHandle<void> start_task(FeatureType feature) {
    ++started_[feature];
    auto live = live_[feature];
    ++*live;
    auto body = [&]() -> runtime::Task<void> {
      switch (feature) {
        case ondara_manager::MusicRhythm:
          return features::music_rhythm_task({active_, rhythm_slot_, rhythm_data_});
        case ondara_manager::ScreenLight:
          return features::screen_light_task({active_, screen_slot_, screen_color_});
        default:
          return features::system_info_sync_task({active_, system_info_slot_});
      }
    }();
    std::shared_ptr<void> alive(nullptr, [live](void*) { --*live; });
    return runtime::spawn(runtime_.executor(), counted(std::move(body), std::move(alive)));
  }

  int live(FeatureType feature) { return *live_[feature]; }

  stand_in::Companions peers_;
  stand_in::RhythmService& rhythm_ = peers_.rhythm;
  stand_in::ScreenService& screens_ = peers_.screens;
  stand_in::SystemInfoService& system_info_ = peers_.system_info;
  // One slot serves every run of a feature within a test, so a restarted task finds the slot its
  // predecessor used.
  io_client::RhythmClientSlot rhythm_slot_ = io_client::new_client_slot<io_client::RhythmClient>();
  io_client::ScreenClientSlot screen_slot_ = io_client::new_client_slot<io_client::ScreenClient>();
  io_client::SystemInfoClientSlot system_info_slot_ =
      io_client::new_client_slot<io_client::SystemInfoClient>();
  std::shared_ptr<runtime::RwLock<std::vector<float>>> rhythm_data_ =
      std::make_shared<runtime::RwLock<std::vector<float>>>();
  std::shared_ptr<runtime::RwLock<std::vector<std::uint8_t>>> screen_color_ =
      std::make_shared<runtime::RwLock<std::vector<std::uint8_t>>>();
  std::map<FeatureType, int> started_;
  // The counters exist from the beginning, because start_task dereferences the pointer it finds
  // here and a missing key would give a null one.
  std::map<FeatureType, std::shared_ptr<std::atomic<int>>> live_{
      {ondara_manager::MusicRhythm, std::make_shared<std::atomic<int>>(0)},
      {ondara_manager::ScreenLight, std::make_shared<std::atomic<int>>(0)},
      {ondara_manager::SystemInfoSync, std::make_shared<std::atomic<int>>(0)}};
  // Declared last, so it is built after and destroyed before the members that start_task uses
  // through the callback.
  features::FeatureControl control_{std::make_shared<runtime::Mutex<shared::RunningFeatures>>(),
                                    active_,
                                    [this](FeatureType feature) { return start_task(feature); }};
};

TEST_F(FeatureControl, StartsAndStopsEachFeatureWithItsTexts) {
  struct Case {
    FeatureType feature;
    const char* name;
    const char* service;
  };
  const Case cases[] = {
      {ondara_manager::MusicRhythm, "MusicRhythm", "Rhythm"},
      {ondara_manager::ScreenLight, "ScreenLight", "ScreenCapture"},
      {ondara_manager::SystemInfoSync, "SystemInfoSync", "SystemInfo"},
  };
  // No client is filed yet, so each start is refused before the callback is reached, as the empty
  // started_ shows.
  for (const auto& c : cases) {
    EXPECT_EQ(start(c.feature),
              std::unexpected(fmt::format("Required service {} is not running.", c.service)));
  }
  EXPECT_TRUE(started_.empty());

  file_all();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start(c.feature), Outcome(fmt::format("Feature {} started.", c.name)));
    // Both sides of Outcome are strings, so a refusal has to be wrapped in std::unexpected to
    // differ from a success. The inner std::string keeps the wrapped type from being a character
    // array.
    EXPECT_EQ(start(c.feature), std::unexpected(std::string("Feature is already running.")));
    EXPECT_EQ(live(c.feature), 1);
    EXPECT_EQ(stop(c.feature), Outcome(fmt::format("Feature {} stopped.", c.name)));
    // Polled, because the task's frame may outlast the return of stop for a moment.
    EXPECT_TRUE(eventually([&] { return live(c.feature) == 0; }));
    EXPECT_EQ(stop(c.feature), std::unexpected(std::string("Feature is not running.")));
    EXPECT_EQ(started_[c.feature], 1);
  }
  // The stopped tasks closed their calls.
  EXPECT_TRUE(eventually([&] { return rhythm_.record.open == 0 && screens_.record.open == 0; }));
}

TEST_F(FeatureControl, FeatureWhoseTaskEndedByItselfIsNotRunning) {
  // With an end status the stream closes after its item, and the task finishes without a stop.
  rhythm_.script({.items = {rhythm_item()}, .end = grpc::Status::OK});
  file_all();
  EXPECT_EQ(start(ondara_manager::MusicRhythm), Outcome("Feature MusicRhythm started."));
  ASSERT_TRUE(eventually([&] { return live(ondara_manager::MusicRhythm) == 0; }));

  EXPECT_EQ(stop(ondara_manager::MusicRhythm),
            std::unexpected(std::string("Feature is not running.")));
  // This second run follows a refused stop; the third one below comes with no stop in between.
  // Both ways past an ended task are covered.
  EXPECT_EQ(start(ondara_manager::MusicRhythm), Outcome("Feature MusicRhythm started."));
  EXPECT_EQ(started_[ondara_manager::MusicRhythm], 2);
  EXPECT_TRUE(eventually([&] { return rhythm_.record.calls == 2; }));

  // Ended again: a start goes straight through.
  ASSERT_TRUE(eventually([&] { return live(ondara_manager::MusicRhythm) == 0; }));
  EXPECT_EQ(start(ondara_manager::MusicRhythm), Outcome("Feature MusicRhythm started."));
  EXPECT_EQ(started_[ondara_manager::MusicRhythm], 3);
}

TEST_F(FeatureControl, StopThenStartAtOnceRunsANewTask) {
  file_all();
  // The 60 s keep the first call pending, and the wait for one open call makes sure the task is
  // inside it when the stop comes.
  system_info_.answer({}, grpc::Status::OK, std::chrono::seconds(60));
  EXPECT_EQ(start(ondara_manager::SystemInfoSync), Outcome("Feature SystemInfoSync started."));
  ASSERT_TRUE(eventually([&] { return system_info_.open == 1; }));
  EXPECT_EQ(stop(ondara_manager::SystemInfoSync), Outcome("Feature SystemInfoSync stopped."));
  EXPECT_EQ(start(ondara_manager::SystemInfoSync), Outcome("Feature SystemInfoSync started."));
  EXPECT_EQ(started_[ondara_manager::SystemInfoSync], 2);
  // The old frame may still be there just after the new start, so the count can be 2 before it
  // settles at 1.
  EXPECT_TRUE(eventually([&] { return live(ondara_manager::SystemInfoSync) == 1; }));
  EXPECT_EQ(stop(ondara_manager::SystemInfoSync), Outcome("Feature SystemInfoSync stopped."));
  EXPECT_TRUE(eventually([&] { return live(ondara_manager::SystemInfoSync) == 0; }));
}

TEST_F(FeatureControl, ConcurrentStartsStartOneTask) {
  file_all();
  const auto outcomes = runtime_.block_on([this]() -> runtime::Task<std::vector<Outcome>> {
    std::vector<runtime::JoinHandle<Outcome>> starts;
    // All four are spawned before any is joined, so that the starts can overlap.
    for (int i = 0; i < 4; ++i) {
      starts.push_back(
          runtime::spawn(features::start_feature(control_, ondara_manager::ScreenLight)));
    }
    std::vector<Outcome> outcomes;
    for (auto& one : starts) outcomes.push_back(*co_await one.join());
    co_return outcomes;
  }());
  // Which of the four wins depends on scheduling, so the order is left open: one start and three
  // refusals.
  EXPECT_THAT(outcomes, ::testing::UnorderedElementsAre(
                            Outcome("Feature ScreenLight started."),
                            std::unexpected(std::string("Feature is already running.")),
                            std::unexpected(std::string("Feature is already running.")),
                            std::unexpected(std::string("Feature is already running."))));
  EXPECT_EQ(started_[ondara_manager::ScreenLight], 1);
  EXPECT_EQ(stop(ondara_manager::ScreenLight), Outcome("Feature ScreenLight stopped."));
}

}  // namespace
