#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "io_client/client_slot.hpp"
#include "rpc/client/channel.hpp"
#include "runtime/runtime.hpp"
#include "stand_ins.hpp"

namespace stand_in {

// A runtime, a fresh ACTIVE_CLIENTS, and our client channels to stand-ins.
class PeerFixture : public ::testing::Test {
 protected:
  // Our channel to `server`, connected.
  std::shared_ptr<rpc::Channel> channel_to(const Server& server) {
    auto channel = runtime_.block_on(rpc::Channel::connect(server.endpoint()));
    EXPECT_TRUE(channel.has_value());
    return channel ? *channel : nullptr;
  }

  // Files `client` under `type` in the fixture's ACTIVE_CLIENTS.
  void file(ondara_manager::ServiceType type, shared::ServiceClient client) {
    runtime_.block_on([](io_client::ActiveClientsLock active, ondara_manager::ServiceType type,
                         shared::ServiceClient client) -> runtime::Task<void> {
      auto clients = co_await active->write();
      clients->insert_or_assign(type, std::move(client));
    }(active_, type, std::move(client)));
  }

  // Empties the fixture's ACTIVE_CLIENTS.
  void clear_clients() {
    runtime_.block_on([](io_client::ActiveClientsLock active) -> runtime::Task<void> {
      (co_await active->write())->clear();
    }(active_));
  }

  // A copy of what `lock` holds just now.
  template <class T>
  T snapshot(const std::shared_ptr<runtime::RwLock<T>>& lock) {
    return runtime_.block_on([](std::shared_ptr<runtime::RwLock<T>> lock) -> runtime::Task<T> {
      co_return *co_await lock->read();
    }(lock));
  }

  runtime::Runtime runtime_{4};
  io_client::ActiveClientsLock active_ = std::make_shared<runtime::RwLock<shared::ActiveClients>>();
};

}  // namespace stand_in
