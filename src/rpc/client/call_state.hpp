#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/client/framing.hpp"
#include "rpc/client/response_status.hpp"
#include "rpc/client/waiter.hpp"
#include "rpc/status.hpp"

namespace rpc::client_detail {

// What a call hands its caller, in this order: the response headers (unless
// the reply is trailers-only), each reply message, then the outcome once.
struct ReplyHeaders {
  std::vector<std::pair<std::string, std::string>> metadata;
};
struct ReplyMessage {
  std::string bytes;
};
struct CallEnd {
  Status status;
};
// A unary call's whole reply, handed over once the call has ended: the
// headers are skipped and a second message ends the call at once.
struct UnaryReply {
  std::optional<std::string> message;
  Status status;
};
using CallEvent = std::variant<ReplyHeaders, ReplyMessage, CallEnd, UnaryReply>;

// One call's stream as its session sees it. Touched only under the
// session's lock.
struct CallState {
  CallState(std::string path_, std::string body_, std::size_t max_message)
      : path(std::move(path_)), body(std::move(body_)), reader(max_message) {}

  std::string path;
  std::string body;  // the framed request, sent as the stream's DATA
  std::size_t sent = 0;
  std::int32_t stream_id = 0;
  bool open = false;  // the HTTP/2 stream exists and is not closed

  HeaderBlock block;  // the header block being received
  std::optional<int> http_status;
  std::optional<ReplyHeaders> headers;  // response headers not handed out yet
  FrameReader reader;
  std::deque<std::string> messages;
  std::size_t queued_bytes = 0;  // bytes of `messages`
  std::size_t unreleased = 0;    // stream window bytes not given back yet
  std::optional<Status> end;
  bool unary = false;  // the caller waits for a UnaryReply
  std::shared_ptr<Waiter<CallEvent>> waiter;
};

}  // namespace rpc::client_detail
