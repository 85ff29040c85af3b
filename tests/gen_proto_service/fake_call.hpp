#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "rpc/notifier.hpp"
#include "rpc/server_call.hpp"
#include "rpc/transport_call.hpp"

namespace service_test {

// A call whose request body is given up front and whose response is kept.
class FakeCall final : public rpc::ServerCall {
 public:
  FakeCall(std::string target, std::deque<std::string> body, rpc::Headers headers = {})
      : body_(std::move(body)) {
    head_.method = "POST";
    head_.target = std::move(target);
    head_.headers = std::move(headers);
    head_.headers.emplace_back("content-type", "application/grpc");
  }

  const rpc::RequestHead& head() const override { return head_; }

  runtime::Task<std::expected<std::optional<std::string>, rpc::Status>> read_body() override {
    ++body_reads;
    // An empty optional marks the end of the body, and further reads keep giving it. They are
    // counted as well.
    if (body_.empty()) co_return std::optional<std::string>();
    auto piece = std::move(body_.front());
    body_.pop_front();
    co_return std::optional<std::string>(std::move(piece));
  }

  runtime::Task<void> send_headers(unsigned status, rpc::Headers headers, bool end) override {
    http_status = status;
    response_headers = std::move(headers);
    ended = end;
    co_return;
  }

  runtime::Task<void> send_data(std::string bytes) override {
    // Pieces are joined without a separator, so several messages lie back to back, each with its
    // own prefix.
    data += bytes;
    ++data_sends;
    co_return;
  }

  runtime::Task<void> send_trailers(rpc::Headers trailers) override {
    response_trailers = std::move(trailers);
    ended = true;
    co_return;
  }

  // Only send_headers sets http_status, so its presence doubles as the started flag.
  bool response_started() const override { return http_status.has_value(); }
  bool client_gone() const override { return gone; }

  runtime::Task<void> wait_client_gone() override {
    co_await left_.wait_until(mutex_, [this] { return gone.load(); });
  }

  rpc::GoneWatch on_client_gone(std::move_only_function<void()> react) override {
    auto hook = std::make_shared<rpc::detail::GoneHook>(std::move(react));
    bool now = false;
    {
      std::lock_guard lock(mutex_);
      now = gone;
      if (!now) hooks_.push_back(hook);
    }
    if (now) hook->run();
    return rpc::GoneWatch([hook] { hook->take_back(); });
  }

  // The client goes; a wait for that ends, and the watches react. Safe from
  // any thread.
  void leave() {
    rpc::detail::GoneHooks hooks;
    {
      std::lock_guard lock(mutex_);
      gone = true;
      hooks.swap(hooks_);
    }
    rpc::detail::run_gone_hooks(hooks);
    left_.notify_all();
  }

  // Searches the headers but not the trailers, and returns the first exact, case-sensitive match.
  std::optional<std::string> response_header(std::string_view name) const {
    for (const auto& [key, value] : response_headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

  std::atomic<int> data_sends{0};
  int body_reads = 0;
  std::optional<unsigned> http_status;
  rpc::Headers response_headers;
  rpc::Headers response_trailers;
  std::string data;
  bool ended = false;

 private:
  rpc::RequestHead head_;
  std::deque<std::string> body_;
  std::atomic<bool> gone{false};
  std::mutex mutex_;
  rpc::detail::Notifier left_;
  rpc::detail::GoneHooks hooks_;
};

}  // namespace service_test
