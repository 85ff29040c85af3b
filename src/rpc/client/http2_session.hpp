#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "rpc/client/call_state.hpp"
#include "rpc/client/endpoint.hpp"
#include "rpc/client/transport_error.hpp"
#include "runtime/task.hpp"

namespace rpc::client_detail {

// One HTTP/2 client connection (prior knowledge, plain TCP) that carries
// many gRPC calls at once. It runs on a strand of its own: its reader and
// writer, and every call operation, which callers post there.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  // Connects to `endpoint` with one attempt, without a time limit, and starts
  // the session. Fails when the name does not resolve or nothing accepts.
  static runtime::Task<std::expected<std::shared_ptr<Http2Session>, TransportError>> open(
      Strand strand, Endpoint endpoint);

  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // True until the connection is lost or the service sends GOAWAY; from any
  // thread.
  bool usable() const noexcept { return usable_.load(std::memory_order_acquire); }
  const Strand& strand() const noexcept { return strand_; }

  // On the strand. Opens the call's stream and sends its request; a session
  // that is gone ends the call with Unavailable.
  void start(const std::shared_ptr<CallState>& call);
  // On the strand. Resets the call's stream (CANCEL) while it is open; a call
  // that had not ended ends as Cancelled. Other calls are not touched.
  void cancel(const std::shared_ptr<CallState>& call);
  // On the strand. Completes `waiter` with the call's next event at once, or
  // as soon as there is one.
  void poll(const std::shared_ptr<CallState>& call, std::shared_ptr<Waiter<CallEvent>> waiter);
  // On the strand. As poll, but `waiter` gets one UnaryReply once the call
  // has ended.
  void poll_unary(const std::shared_ptr<CallState>& call,
                  std::shared_ptr<Waiter<CallEvent>> waiter);
  // On the strand. Drops the connection; calls that have not ended end with
  // Unavailable, naming `reason`.
  void close(const std::string& reason);

 private:
  Http2Session(Strand strand, boost::asio::ip::tcp::socket socket, Endpoint endpoint);

  static runtime::Task<void> read_loop(std::shared_ptr<Http2Session> self);
  void flush();
  void written(const boost::system::error_code& ec);
  Status lost_status() const;

  void finish(CallState& call, Status status);
  void deliver(CallState& call);
  CallEvent take_event(CallState& call);
  void release_window(CallState& call);
  void fail_stream(CallState& call, Status status);
  CallState* find(std::int32_t stream_id);

  void on_headers_frame(CallState& call, bool end_stream);
  void on_data(CallState& call, const std::uint8_t* data, std::size_t size);
  void on_stream_closed(std::int32_t stream_id, std::uint32_t error_code);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* self);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* data_flags,
                           nghttp2_data_source* source, void* self);

  Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  Endpoint endpoint_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<CallState>> calls_;
  std::atomic<bool> usable_{true};
  bool closed_ = false;
  bool writing_ = false;
  std::string close_reason_;
  std::string read_buffer_;
  std::string write_buffer_;
};

// A user's hold on a session: the channel and each call in flight share
// one, and the session closes once the last holder lets go.
class SessionLease {
 public:
  explicit SessionLease(std::shared_ptr<Http2Session> session) : session_(std::move(session)) {}
  ~SessionLease();
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  const std::shared_ptr<Http2Session>& session() const { return session_; }

 private:
  std::shared_ptr<Http2Session> session_;
};

// The text of an OS-level error: the system's message, then " (os error N)".
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace rpc::client_detail
