/*
 * Checks how a client slot is filled from ACTIVE_CLIENTS, what it hands out and what it prints,
 * for three components alike. The typed suite runs each of its tests once per component, with
 * Expected supplying the key, the client type and the console lines. A test files an entry, lets
 * connect take it into the slot and asks held for the channel. Comparing channel pointers tells
 * one client from another, which is why there are two servers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console_capture.hpp"
#include "io_client/rhythm_client.hpp"
#include "io_client/screen_client.hpp"
#include "io_client/system_info_client.hpp"
#include "peer_fixture.hpp"

namespace {

using stand_in::ConsoleCapture;

// The lines and the keys of each component, written out as the console
// shows them.
template <class Component>
struct Expected;

template <>
struct Expected<io_client::RhythmClient> {
  using Peer = shared::RhythmServiceClient;
  // The key under which the component looks in ACTIVE_CLIENTS; Peer is the client type it accepts
  // there.
  static constexpr auto key = ondara_manager::Rhythm;
  static constexpr const char* connected = "[RhythmClient] ✅ RHYTHM GRPC Connected\n";
  static constexpr const char* already = "[RhythmClient] ✅ RHYTHM GRPC Already Has Client\n";
  // Printed when the entry under the key holds a different client type. The missing line follows
  // it, since the slot stays empty.
  static constexpr const char* wrong = "[RhythmClient] ❌ RHYTHM GRPC Failed to Connect\n";
  static constexpr const char* missing =
      "[RhythmClient] ⚠️ RHYTHM GRPC Client not available in ACTIVE_CLIENTS yet\n";
  // "Get Stream" is the label that held passes by default; another label would change this line.
  static constexpr const char* miss =
      "[RhythmClient] ❌ Get Stream RHYTHM GRPC Failed to Get Client\n";
};

template <>
struct Expected<io_client::ScreenClient> {
  using Peer = shared::ScreenServiceClient;
  static constexpr auto key = ondara_manager::ScreenCapture;
  static constexpr const char* connected = "[ScreenClient] ✅ SCREEN GRPC Connected\n";
  // This line carries no component prefix, unlike the others here, and the tests compare it
  // exactly.
  static constexpr const char* already = "✅ SCREEN GRPC Already Has Client\n";
  static constexpr const char* wrong = "[ScreenClient] ❌ SCREEN GRPC Failed to Connect\n";
  static constexpr const char* missing =
      "[ScreenClient] ⚠️ SCREEN GRPC Client not available in ACTIVE_CLIENTS yet\n";
  static constexpr const char* miss =
      "[ScreenClient] ❌ Get Stream SCREEN GRPC Failed to Get Client\n";
};

template <>
struct Expected<io_client::SystemInfoClient> {
  using Peer = shared::SystemInfoServiceClient;
  static constexpr auto key = ondara_manager::SystemInfo;
  static constexpr const char* connected = "[SystemInfoClient] ✅ SYSTEM INFO GRPC Connected\n";
  static constexpr const char* already =
      "[SystemInfoClient] ✅ SYSTEM INFO GRPC Already Has Client\n";
  static constexpr const char* wrong = "[SystemInfoClient] ❌ SYSTEM INFO GRPC Failed to Connect\n";
  static constexpr const char* missing =
      "[SystemInfoClient] ⚠️ SYSTEM INFO GRPC Client not available in ACTIVE_CLIENTS yet\n";
  static constexpr const char* miss =
      "[SystemInfoClient] ❌ Get Stream SYSTEM INFO GRPC Failed to Get Client\n";
};

template <class Component>
class ClientSlot : public stand_in::PeerFixture {
 protected:
  using Want = Expected<Component>;

  // Blocks until connect has finished, so its console lines can be checked straight afterwards.
  void connect() { runtime_.block_on(Component::connect(slot_, active_)); }

  // The channel of the client that the slot hands out, or nullptr.
  std::shared_ptr<rpc::Channel> held(std::string label = "Get Stream") {
    return runtime_.block_on([](io_client::ClientSlot<Component> slot,
                                std::string label) -> runtime::Task<std::shared_ptr<rpc::Channel>> {
      // The guard lives until the coroutine ends, so the slot stays locked for reading until the
      // channel pointer has been copied out.
      auto component = co_await slot->read();
      auto client = co_await component->get_client(label);
      co_return client ? client->channel : nullptr;
    }(slot_, std::move(label)));
  }

  // Rhythm services serve for all three components, because the tests only compare channels and
  // make no calls on them. They are declared before the servers so that each outlives the server
  // it is registered with.
  stand_in::RhythmService first_service_;
  stand_in::RhythmService second_service_;
  stand_in::Server first_server_{first_service_};
  stand_in::Server second_server_{second_service_};
  io_client::ClientSlot<Component> slot_ = io_client::new_client_slot<Component>();
};

using Components =
    ::testing::Types<io_client::RhythmClient, io_client::ScreenClient, io_client::SystemInfoClient>;
TYPED_TEST_SUITE(ClientSlot, Components);

TYPED_TEST(ClientSlot, KeepsItsFirstClientWithoutReadingActiveClientsAgain) {
  using Want = typename TestFixture::Want;
  const auto first = this->channel_to(this->first_server_);
  const auto second = this->channel_to(this->second_server_);
  this->file(Want::key, typename Want::Peer{first});
  {
    // The inner scope ends this capture, so the next one starts empty and sees only what the
    // second connect prints.
    ConsoleCapture console;
    this->connect();
    EXPECT_EQ(this->held(), first);
    EXPECT_EQ(console.out(), Want::connected);
  }

  // A restarted companion files a new client; the slot keeps the first, and
  // connect finishes while ACTIVE_CLIENTS is locked for writing.
  this->file(Want::key, typename Want::Peer{second});
  ConsoleCapture console;
  // The guard is held to the end of the test. A connect that tried to read ACTIVE_CLIENTS would
  // wait forever, because the lock is not released until connect returns, so a filled slot has to
  // be noticed first.
  auto writer = this->runtime_.block_on(this->active_->write());
  this->connect();
  EXPECT_EQ(this->held(), first);
  EXPECT_EQ(console.out(), Want::already);
  EXPECT_TRUE(console.err().empty());
}

TYPED_TEST(ClientSlot, StaysEmptyWithoutAnEntryAndTellsEachCaller) {
  using Want = typename TestFixture::Want;
  ConsoleCapture console;
  this->connect();
  EXPECT_EQ(console.out(), Want::missing);
  EXPECT_EQ(this->held(), nullptr);
  // The capture gives everything since it began, so the line from connect comes first and the one
  // from get_client after it.
  EXPECT_EQ(console.out(), std::string(Want::missing) + Want::miss);
}

TYPED_TEST(ClientSlot, RefusesAnEntryOfAnotherVariant) {
  using Want = typename TestFixture::Want;
  // The lookup by key succeeds here, but the variant holds a HID client, which none of the three
  // components takes.
  this->file(Want::key, shared::HidServiceClient{this->channel_to(this->first_server_)});
  ConsoleCapture console;
  this->connect();
  EXPECT_EQ(console.out(), std::string(Want::wrong) + Want::missing);
  EXPECT_EQ(this->held(), nullptr);

  // The slot is still empty, so a later connect takes a proper entry.
  const auto channel = this->channel_to(this->second_server_);
  this->file(Want::key, typename Want::Peer{channel});
  this->connect();
  EXPECT_EQ(this->held(), channel);
}

TEST(ClientSlotLabel, MissLineCarriesTheCallersLabel) {
  runtime::Runtime runtime{2};
  // The slot is new and connect is not called on it, so get_client is bound to miss.
  const auto slot = io_client::new_client_slot<io_client::ScreenClient>();
  ConsoleCapture console;
  runtime.block_on([](io_client::ScreenClientSlot slot) -> runtime::Task<void> {
    auto component = co_await slot->read();
    // EXPECT is used because the ASSERT macros contain a plain return, which a coroutine does not
    // allow.
    EXPECT_FALSE(co_await component->get_client("List Screens"));
  }(slot));
  EXPECT_EQ(console.out(), "[ScreenClient] ❌ List Screens SCREEN GRPC Failed to Get Client\n");
}

}  // namespace
