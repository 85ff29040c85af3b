#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/client/call_state.hpp"
#include "rpc/client/endpoint.hpp"
#include "rpc/client/transport_error.hpp"
#include "runtime/task.hpp"

namespace rpc::client_detail {

// One HTTP/2 client connection (prior knowledge, plain TCP) that carries
// many gRPC calls at once. Its state is behind one lock, so a caller works
// on it from its own thread, and the socket's completions run wherever they
// arrive: a request leaves on the caller's thread, and a reply resumes its
// caller on the thread that read it, without a hop to another strand.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // Connects to `endpoint` with one attempt, without a time limit, and starts
  // the session; its completions run on `executor`. Fails when the name does
  // not resolve or nothing accepts.
  static runtime::Task<std::expected<std::shared_ptr<Http2Session>, TransportError>> open(
      boost::asio::any_io_executor executor, Endpoint endpoint);

  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // True until the connection is lost or the service sends GOAWAY.
  bool usable() const noexcept { return usable_.load(std::memory_order_acquire); }

  // From any thread. Hands `waiter` the call's next event (for `unary`, one
  // UnaryReply once the call has ended), at once or as soon as there is one;
  // with `start`, first opens the call's stream and sends its request (a
  // session that is gone ends the call with Unavailable). The waiter's
  // coroutine never resumes on the caller's stack.
  void poll(const std::shared_ptr<CallState>& call, std::shared_ptr<Waiter<CallEvent>> waiter,
            bool start, bool unary);
  // From any thread. Resets the call's stream (CANCEL) while it is open; a
  // call that had not ended ends as Cancelled. Other calls are not touched.
  void cancel(const std::shared_ptr<CallState>& call);
  // From any thread. Drops the connection; calls that have not ended end
  // with Unavailable, naming `reason`.
  void close(const std::string& reason);

 private:
  using Resumptions = std::vector<Waiter<CallEvent>::Resumption>;

  Http2Session(boost::asio::any_io_executor executor, boost::asio::ip::tcp::socket socket,
               const Endpoint& endpoint);

  // Each with lock_ held.
  void start_locked(const std::shared_ptr<CallState>& call);
  void close_locked(const std::string& reason);
  void read_locked();
  void flush_locked();
  void finish(CallState& call, Status status);
  void deliver(CallState& call);
  CallEvent take_event(CallState& call);
  void release_window(CallState& call);
  void fail_stream(CallState& call, Status status);
  CallState* find(std::int32_t stream_id);
  Status lost_status() const;

  void on_read(const boost::system::error_code& ec, std::size_t size);
  void on_written(const boost::system::error_code& ec, std::size_t size);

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

  boost::asio::any_io_executor executor_;
  const std::string authority_;
  std::atomic<bool> usable_{true};

  std::mutex lock_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<CallState>> calls_;
  bool closed_ = false;
  bool writing_ = false;  // an asynchronous write of write_buffer_ is in flight
  std::string close_reason_;
  std::string read_buffer_;
  std::string write_buffer_;
  std::size_t written_ = 0;  // bytes of write_buffer_ already sent
  // Where deliver() leaves what it completes while a read is handled: the
  // read resumes those callers itself once the lock is let go. Null
  // otherwise, when completions go through their coroutines' executors.
  Resumptions* resume_here_ = nullptr;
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
