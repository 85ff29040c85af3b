#include "features/music_rhythm.hpp"

#include <gmock/gmock.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../io_client/console_capture.hpp"
#include "../io_client/peer_fixture.hpp"

namespace {

using runtime::testing::eventually;
using stand_in::ConsoleCapture;
using ::testing::Each;
using ::testing::ElementsAreArray;
using Item = rhythm_analysis::StreamDataResponse;

Item item_of(std::vector<float> values) {
  Item item;
  item.mutable_spectrum_data()->Assign(values.begin(), values.end());
  return item;
}

Item repeated(std::size_t count, float value) {
  return item_of(std::vector<float>(count, value));
}

class MusicRhythm : public stand_in::PeerFixture {
 protected:
  void SetUp() override {
    file(ondara_manager::Rhythm, shared::RhythmServiceClient{channel_to(server_)});
  }

  runtime::JoinHandle<void> start() {
    return runtime::spawn(runtime_.executor(), features::music_rhythm_task(context_));
  }

  std::vector<float> levels() { return snapshot(context_.rhythm_data); }

  // The comparison is exact. That works for polling because the levels expected here, such as 1.5,
  // 3.0 and 6.0, have exact float values.
  bool levels_are(const std::vector<float>& expected) {
    return eventually([&] { return levels() == expected; });
  }

  // The order of these members matters: the server is built on the service and, since destruction
  // runs backwards, is gone before the service it refers to.
  stand_in::RhythmService service_;
  stand_in::Server server_{service_};
  features::MusicRhythmContext context_{active_,
                                        io_client::new_client_slot<io_client::RhythmClient>(),
                                        std::make_shared<runtime::RwLock<std::vector<float>>>()};
};

TEST_F(MusicRhythm, PublishesEveryItemReorderedAndSmoothedThenEndsWithTheStream) {
  std::vector<float> first(22, 0.1875f);
  std::fill_n(first.begin(), 3, 0.0f);
  std::fill_n(first.begin() + 3, 3, 0.375f);
  // The OK end closes the stream after the fourth item and lets the task finish. A script without
  // an end leaves the stream open.
  service_.script(
      {.items = {item_of(first), repeated(22, 0.0f), repeated(22, 0.6f), repeated(22, 0.6f)},
       .end = grpc::Status::OK});
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));

  // Silence, then a jump that overshoots and settles: 5.64, then 5.052.
  EXPECT_THAT(levels(), Each(0x1.4353f8p+2f));
  // Each also matches an empty vector, so the size needs its own check.
  EXPECT_EQ(levels().size(), 22u);
  EXPECT_EQ(console.out(),
            "--- [MusicRhythm] Starting music rhythm feature... ---\n"
            "[RhythmClient] ✅ RHYTHM GRPC Connected\n"
            "[RhythmClient] ✅ RHYTHM GRPC Get Stream Success\n");
  EXPECT_EQ(service_.record.calls, 1);
}

TEST_F(MusicRhythm, FirstItemIsPublishedInItsReorderedForm) {
  std::vector<float> first(30, 0.1875f);
  std::fill_n(first.begin(), 3, 0.0f);
  std::fill_n(first.begin() + 3, 3, 0.375f);
  // Values past the twenty-second must be ignored; if they were used, 0.75 would show up as 6.0.
  std::fill(first.begin() + 22, first.end(), 0.75f);
  service_.script({.items = {item_of(first)}});
  auto task = start();
  // The first item has nothing to be smoothed against, so a level is eight times its input: 0.1875
  // gives 1.5 and 0.375 gives 3.0. Inputs 3 to 5 come out ahead of inputs 0 to 2.
  std::vector<float> expected{3.0f, 3.0f, 3.0f, 0.0f, 0.0f, 0.0f};
  expected.resize(22, 1.5f);
  EXPECT_TRUE(levels_are(expected));
  EXPECT_FALSE(task.is_finished());
  task.abort();
}

TEST_F(MusicRhythm, ShortItemEndsTheTaskAndKeepsTheLastLevels) {
  // Twenty-one values are one too few. The second item must not be applied even in part, so the
  // levels stay at 8 * 0.375 = 3.0.
  service_.script({.items = {repeated(22, 0.375f), repeated(21, 0.75f)}});
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(levels(), std::vector<float>(22, 3.0f));
  // The task dropped the stream, which the service sees as the call's end.
  EXPECT_TRUE(eventually([&] { return service_.record.open == 0; }));
  EXPECT_EQ(console.out(),
            "--- [MusicRhythm] Starting music rhythm feature... ---\n"
            "[RhythmClient] ✅ RHYTHM GRPC Connected\n"
            "[RhythmClient] ✅ RHYTHM GRPC Get Stream Success\n");
}

TEST_F(MusicRhythm, UnpackedAndPackedValuesMakeOneItem) {
  // Three values one by one, then a packed run of twenty, all as field 1.
  Item mixed;
  // The generated setters cannot mix both encodings in one message, so the values are added as
  // unknown fields under number 1 and written out as given.
  auto* fields = mixed.GetReflection()->MutableUnknownFields(&mixed);
  for (int i = 0; i < 3; ++i) {
    std::uint32_t bits;
    const float full = 0.75f;
    std::memcpy(&bits, &full, sizeof bits);
    fields->AddFixed32(1, bits);
  }
  std::string run(20 * sizeof(float), '\0');
  for (int i = 0; i < 20; ++i) {
    const float half = 0.375f;
    // Copies the float in host byte order, which equals the wire order on a little-endian machine.
    // AddFixed32 above takes a host value instead.
    std::memcpy(run.data() + i * sizeof(float), &half, sizeof half);
  }
  fields->AddLengthDelimited(1, run);
  service_.script({.items = {mixed}});
  auto task = start();
  // Wire order decides the positions: the three single values are inputs 0 to 2 and land at levels
  // 3 to 5 as 8 * 0.75 = 6.0. The run supplies the rest.
  std::vector<float> expected{3.0f, 3.0f, 3.0f, 6.0f, 6.0f, 6.0f};
  expected.resize(22, 3.0f);
  EXPECT_TRUE(levels_are(expected));
  task.abort();
}

TEST_F(MusicRhythm, ItemThatDoesNotDecodeEndsTheTaskSilently) {
  Item broken;
  // A varint is the wrong wire type for a float field.
  broken.GetReflection()->MutableUnknownFields(&broken)->AddVarint(1, 5);
  // The third item would raise the levels if the task read on after the broken one.
  service_.script({.items = {repeated(22, 0.375f), broken, repeated(22, 0.75f)}});
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(levels(), std::vector<float>(22, 3.0f));
  EXPECT_THAT(console.out(), ::testing::EndsWith("Get Stream Success\n"));
}

TEST_F(MusicRhythm, RefusedStreamIsPrintedAndEndsTheTask) {
  service_.script({.refuse = grpc::Status(grpc::StatusCode::UNAVAILABLE, "warming up")});
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(console.out(),
            "--- [MusicRhythm] Starting music rhythm feature... ---\n"
            "[RhythmClient] ✅ RHYTHM GRPC Connected\n"
            "[RhythmClient] ❌ RHYTHM GRPC Failed to Get Stream: status: 'The service is "
            "currently unavailable', self: \"warming up\"\n");
  EXPECT_TRUE(levels().empty());
}

TEST_F(MusicRhythm, WithoutAClientEndsWithoutCallingTheService) {
  clear_clients();
  ConsoleCapture console;
  auto task = start();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(console.out(),
            "--- [MusicRhythm] Starting music rhythm feature... ---\n"
            "[RhythmClient] ⚠️ RHYTHM GRPC Client not available in ACTIVE_CLIENTS yet\n"
            "[RhythmClient] ❌ Get Stream RHYTHM GRPC Failed to Get Client\n");
  EXPECT_EQ(service_.record.calls, 0);
}

TEST_F(MusicRhythm, AbortClosesTheStreamAndKeepsTheLevels) {
  service_.script({.items = {repeated(22, 0.375f)}});
  auto task = start();
  ASSERT_TRUE(levels_are(std::vector<float>(22, 3.0f)));
  // Proves that the stream was open before the abort, so the later zero means it was closed.
  ASSERT_EQ(service_.record.open, 1);
  task.abort();
  const auto joined = runtime_.block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_TRUE(eventually([&] { return service_.record.open == 0; }));
  EXPECT_EQ(levels(), std::vector<float>(22, 3.0f));
}

}  // namespace
