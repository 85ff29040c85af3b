#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/console_line.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shared/clients.hpp"

namespace io_client {

// ACTIVE_CLIENTS, or a test's own map.
using ActiveClientsLock = std::shared_ptr<runtime::RwLock<shared::ActiveClients>>;

// The console lines of one client component.
struct SlotLines {
  std::string_view already_has;
  std::string_view connected;
  std::string_view failed_to_connect;
  std::string_view not_available;
  // The miss line: `miss_head`, the caller's label and `miss_tail`, with one
  // blank between each.
  std::string_view miss_head;
  std::string_view miss_tail;
};

// A component's process-wide slot: its lock around the component.
template <class Component>
using ClientSlot = std::shared_ptr<runtime::RwLock<Component>>;

template <class Component>
runtime::Task<void> connect_slot(ClientSlot<Component> slot, ActiveClientsLock active_clients);
template <class Component>
runtime::Task<std::optional<typename Component::PeerClient>> copy_client(const Component& component,
                                                                         std::string_view label);

// What the client components have in common. `Component` gives kLines and
// kServiceType; `Peer` is the ServiceClient variant it accepts.
template <class Component, class Peer>
class ClientComponent {
 public:
  using PeerClient = Peer;

  // The one field: the peer client once connected, behind a lock of its own.
  std::shared_ptr<runtime::RwLock<std::optional<Peer>>> client =
      std::make_shared<runtime::RwLock<std::optional<Peer>>>();

  // Fills `slot` from the component's entry of `active_clients`, unless it
  // holds a client already; prints what it found and never fails.
  static runtime::Task<void> connect(ClientSlot<Component> slot, ActiveClientsLock active_clients) {
    return connect_slot(std::move(slot), std::move(active_clients));
  }

  // A copy of the held client, or nullopt after the miss line with `label`.
  // The caller holds the slot for reading.
  runtime::Task<std::optional<Peer>> get_client(std::string_view label) const {
    return copy_client(static_cast<const Component&>(*this), label);
  }
};

// A new slot whose component holds no client.
template <class Component>
ClientSlot<Component> new_client_slot() {
  return std::make_shared<runtime::RwLock<Component>>();
}

// The process-wide slot of `Component`, created empty on first use. It is
// never destroyed: the client it keeps must not outlive the runtime that its
// channel runs on, and that runtime is gone before static objects go.
template <class Component>
const ClientSlot<Component>& process_wide_slot() {
  static const auto* slot = new ClientSlot<Component>(new_client_slot<Component>());
  return *slot;
}

// Fills the component in `slot` with a copy of its service's client from
// `active_clients`, unless it holds one already; prints what it found and
// never fails.
template <class Component>
runtime::Task<void> connect_slot(ClientSlot<Component> slot, ActiveClientsLock active_clients) {
  const auto& lines = Component::kLines;
  auto component = co_await slot->write();
  bool filled = false;
  {
    auto held = co_await component->client->read();
    filled = held->has_value();
  }
  if (filled) {
    runtime::print_line(lines.already_has);
    co_return;
  }
  std::optional<typename Component::PeerClient> found;
  {
    auto clients = co_await active_clients->read();
    if (const auto entry = clients->find(Component::kServiceType); entry != clients->end()) {
      if (const auto* peer = std::get_if<typename Component::PeerClient>(&entry->second)) {
        runtime::print_line(lines.connected);
        found = *peer;
      } else {
        runtime::print_line(lines.failed_to_connect);
      }
    }
  }
  if (!found) {
    runtime::print_line(lines.not_available);
    co_return;
  }
  auto held = co_await component->client->write();
  *held = std::move(found);
}

// A copy of the client that `component` holds, or nullopt after the miss
// line with `label`. The caller holds the slot for reading.
template <class Component>
runtime::Task<std::optional<typename Component::PeerClient>> copy_client(const Component& component,
                                                                         std::string_view label) {
  std::optional<typename Component::PeerClient> copy;
  {
    auto held = co_await component.client->read();
    copy = *held;
  }
  if (!copy) {
    const auto& lines = Component::kLines;
    runtime::print_line(fmt::format("{} {} {}", lines.miss_head, label, lines.miss_tail));
  }
  co_return copy;
}

}  // namespace io_client
