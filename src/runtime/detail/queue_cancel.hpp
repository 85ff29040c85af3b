#pragma once

#include <boost/asio/cancellation_type.hpp>
#include <memory>

namespace runtime::detail {

// The cancellation handler of a suspended entry: takes it out of its
// owner's queue, when both are still alive. Owner has
// cancel(const std::shared_ptr<Entry>&).
template <class Owner, class Entry>
struct QueueCancel {
  std::weak_ptr<Owner> owner;
  std::weak_ptr<Entry> entry;

  void operator()(boost::asio::cancellation_type_t) {
    auto alive = owner.lock();
    auto self = entry.lock();
    if (alive && self) alive->cancel(self);
  }
};

}  // namespace runtime::detail
