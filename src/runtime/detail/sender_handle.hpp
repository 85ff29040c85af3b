#pragma once

#include <memory>
#include <utility>

namespace runtime::detail {

// A shared handle to a channel's state that counts as one sender: the state
// hears of every copy made and dropped, so it knows when the last one goes.
template <class State>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<State> state) : state_(std::move(state)) {
    state_->attach_sender();
  }
  SenderHandle(const SenderHandle& other) : state_(other.state_) {
    if (state_) state_->attach_sender();
  }
  SenderHandle(SenderHandle&& other) noexcept = default;
  SenderHandle& operator=(SenderHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderHandle() {
    if (state_) state_->detach_sender();
  }

  State* operator->() const { return state_.get(); }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace runtime::detail
