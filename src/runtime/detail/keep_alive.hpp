#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace runtime::detail {

// The completion handler of a co_spawn whose cancellation signal lives in
// `owner`. Asio keeps the spawned coroutine's cancellation state in memory
// owned by that signal and touches it until the coroutine's last step, so
// the owner is let go only in a later step of the same strand.
template <class Owner>
struct KeepAlive {
  std::shared_ptr<Owner> owner;
  boost::asio::any_io_executor strand;

  void operator()(std::exception_ptr) {
    auto executor = strand;
    boost::asio::post(executor, [last = std::move(owner)] {});
  }
};

}  // namespace runtime::detail
