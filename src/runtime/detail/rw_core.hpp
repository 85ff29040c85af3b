#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "runtime/detail/wait_core.hpp"

namespace runtime::detail {

// The state of a fair reader-writer lock: waiters are served first come,
// first served, so a waiting writer holds back the readers that come after it.
class RwCore final : public WaitCore {
 public:
  bool try_read();
  bool try_write();
  // Wait in line for what try_read() or try_write() did not get. Both throw
  // operation_aborted when the waiting coroutine is cancelled.
  boost::asio::awaitable<void> wait_read();
  boost::asio::awaitable<void> wait_write();
  void release_read();
  void release_write();
  std::size_t waiters() const;

 private:
  static constexpr std::uint64_t kRead = 0;
  static constexpr std::uint64_t kWrite = 1;

  bool admit_locked(int queue, std::uint64_t mode) override;

  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace runtime::detail
