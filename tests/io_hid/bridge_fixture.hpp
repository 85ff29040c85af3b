#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "hid_stand_in.hpp"
#include "rpc/client/channel.hpp"
#include "runtime/runtime.hpp"
#include "shared/global_instances.hpp"

namespace hid_test {

// Fills `state`'s client slot with a client of the bridge at `endpoint`, and
// its session id slot with `session_id` unless that is none.
inline void connect_state(runtime::Runtime& runtime, const runtime::Shared<shared::HidState>& state,
                          const std::string& endpoint, std::optional<std::string> session_id) {
  runtime.block_on([](auto lock, std::string to, auto session) -> runtime::Task<void> {
    auto channel = co_await rpc::Channel::connect(to);
    if (!channel) throw std::runtime_error("no channel to the stand-in");
    auto held = co_await lock->read();
    {
      auto client = co_await held->client->write();
      *client = shared::HidServiceClient{*channel};
    }
    auto slot = co_await held->session_id->write();
    *slot = session;
  }(state, endpoint, std::move(session_id)));
}

}  // namespace hid_test
