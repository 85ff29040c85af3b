#pragma once

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "rpc/server_call.hpp"

namespace fuzz {

// A server call whose request body is given up front, in pieces, and whose
// response is dropped; only whether it started and ended is kept.
class MemoryCall final : public rpc::ServerCall {
 public:
  MemoryCall(rpc::RequestHead head, std::deque<std::string> body)
      : head_(std::move(head)), body_(std::move(body)) {}

  const rpc::RequestHead& head() const override { return head_; }

  runtime::Task<std::expected<std::optional<std::string>, rpc::Status>> read_body() override {
    if (body_.empty()) co_return std::optional<std::string>();
    auto piece = std::move(body_.front());
    body_.pop_front();
    co_return std::optional<std::string>(std::move(piece));
  }

  runtime::Task<void> send_headers(unsigned, rpc::Headers, bool end) override {
    started_ = true;
    ended_ = ended_ || end;
    co_return;
  }
  runtime::Task<void> send_data(std::string) override { co_return; }
  runtime::Task<void> send_trailers(rpc::Headers) override {
    ended_ = true;
    co_return;
  }

  bool response_started() const override { return started_; }
  bool client_gone() const override { return false; }
  runtime::Task<void> wait_client_gone() override { co_return; }
  // Its client never goes.
  rpc::GoneWatch on_client_gone(std::move_only_function<void()>) override { return {}; }

  bool response_ended() const { return ended_; }

 private:
  rpc::RequestHead head_;
  std::deque<std::string> body_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace fuzz
