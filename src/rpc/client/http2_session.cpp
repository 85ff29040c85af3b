/*
 * Runs many gRPC calls over one nghttp2 client session. poll() opens a stream and parks a waiter;
 * nghttp2's callbacks then turn incoming frames into headers, messages and an end status stored in
 * the CallState. deliver() hands the next of these to the waiter, if one is parked. Session and
 * call state is guarded by lock_, and calls_ owns each call while its stream is open, which keeps
 * the raw pointers given to nghttp2 valid. Methods that submit frames only queue them, so
 * flush_locked() has to follow.
 */
#include "rpc/client/http2_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <new>

namespace rpc::client_detail {

namespace {

// Per-stream and connection receive windows. A stream whose caller lags
// stops getting its window back once this many bytes of whole messages wait.
constexpr std::uint32_t kStreamWindow = 1 << 20;
// 16 MiB, room for sixteen full stream windows of 1 MiB.
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kQueueLimit = 1 << 20;
constexpr std::uint32_t kLastStreamId = 0x7fffffff;

// A request header whose bytes live until the stream is gone (literals, the
// call's path, the session's authority), so nghttp2 need not copy them.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// Used only for a call that has no end status when its stream closes. Even NO_ERROR is then a
// failure, because the reply was cut short.
Status status_for_reset(std::uint32_t error_code) {
  std::string message =
      fmt::format("The stream was reset ({}).", nghttp2_http2_strerror(error_code));
  switch (error_code) {
    case NGHTTP2_NO_ERROR:
      return Status::internal("The stream closed before the reply ended.");
    case NGHTTP2_REFUSED_STREAM:
      return Status(StatusCode::Unavailable, std::move(message));
    case NGHTTP2_CANCEL:
      return Status(StatusCode::Cancelled, std::move(message));
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Status(StatusCode::ResourceExhausted, std::move(message));
    case NGHTTP2_INADEQUATE_SECURITY:
      return Status(StatusCode::PermissionDenied, std::move(message));
    default:
      return Status::internal(std::move(message));
  }
}

// The outcome of a reply whose last frame has arrived; `trailers` is empty
// when the stream ended with DATA.
Status final_status(const CallState& call, const HeaderBlock& trailers) {
  // 200 is passed because a reply with any other HTTP status has already been ended. Only an OK
  // result is overruled by a half-received message; an error from the service stands.
  Status status = status_from_block(trailers, 200);
  if (status.ok() && call.reader.mid_message())
    return Status::internal("The reply ended inside a message.");
  return status;
}

std::optional<int> http_status_of(const HeaderBlock& block) {
  for (const auto& [name, value] : block) {
    if (name != ":status") continue;
    int status = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), status);
    // The whole value must be a number: "200" is accepted, but "20x" stops early and is passed
    // over. With no usable value the caller gets nullopt, which it turns into 0 and so treats as a
    // status other than 200.
    if (ec == std::errc() && end == value.data() + value.size()) return status;
  }
  return std::nullopt;
}

}  // namespace

std::string os_error_text(const boost::system::error_code& ec) {
  // Only system errors carry an OS number. Others, such as the resolver's own categories, give
  // their message alone.
  if (ec.category() == boost::system::system_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

// close() takes lock_, which is not recursive, so the last lease must not be let go by a thread
// that holds it.
SessionLease::~SessionLease() {
  session_->close("the channel was dropped");
}

Http2Session::Http2Session(boost::asio::any_io_executor executor,
                           boost::asio::ip::tcp::socket socket, const Endpoint& endpoint)
    : executor_(std::move(executor)), authority_(endpoint.authority()), socket_(std::move(socket)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  // Windows go back as callers take messages, so a slow reader holds back
  // only its own stream.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // nghttp2 copies the callbacks and options, so both are freed right after this, before the
  // result is checked, and a throw leaks neither.
  int created = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) throw std::bad_alloc();

  std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  }};
  // The settings set the window of each new stream, while the next call, with stream id 0, sets
  // that of the connection. Both are only queued here.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Http2Session::~Http2Session() {
  // The receive callbacks return at once when closed_ is set, so none of them touches a call
  // during the teardown.
  closed_ = true;
  nghttp2_session_del(session_);
}

Status Http2Session::lost_status() const {
  return Status(StatusCode::Unavailable,
                fmt::format("The connection to the service was lost: {}.", close_reason_));
}

// The order matters. If start_locked() fails, finish() stores the end while no waiter is parked,
// and deliver() below then hands it over. The flush comes last, so that it sends the new request
// as well as window updates queued when a message was taken.
void Http2Session::poll(const std::shared_ptr<CallState>& call,
                        std::shared_ptr<Waiter<CallEvent>> waiter, bool start, bool unary) {
  std::lock_guard lock(lock_);
  if (start) start_locked(call);
  if (unary) {
    call->unary = true;
    // A unary caller gets a single event at the end, so headers stored earlier would never be
    // collected.
    call->headers.reset();
  }
  call->waiter = std::move(waiter);
  deliver(*call);
  flush_locked();
}

void Http2Session::start_locked(const std::shared_ptr<CallState>& call) {
  if (closed_) {
    finish(*call, lost_status());
    return;
  }
  std::array<nghttp2_nv, 7> headers{
      header(":method", "POST"),          header(":scheme", "http"),
      header(":path", call->path),        header(":authority", authority_),
      header("te", "trailers"),           header("content-type", "application/grpc"),
      header("user-agent", "ondara-rpc"),
  };
  // The body is not copied: read_body() pulls it from the call when frames are sent. That happens
  // in a later flush, after calls_ has taken its share of the call.
  nghttp2_data_provider body{};
  body.source.ptr = call.get();
  body.read_callback = &read_body;
  std::int32_t id =
      nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &body, call.get());
  // Stream ids are spent after 2^30 calls; later calls go to a new connection.
  if (id < 0 || nghttp2_session_get_next_stream_id(session_) > kLastStreamId)
    usable_.store(false, std::memory_order_release);
  if (id < 0) {
    finish(*call, Status(StatusCode::Unavailable,
                         fmt::format("Could not open a stream: {}.", nghttp2_strerror(id))));
    return;
  }
  call->stream_id = id;
  call->open = true;
  calls_.emplace(id, call);
}

void Http2Session::cancel(const std::shared_ptr<CallState>& call) {
  std::lock_guard lock(lock_);
  // The reset is only queued. The call stays in calls_ until nghttp2 reports the stream closed,
  // and finish() does nothing if the call already has an end.
  if (call->open && !closed_)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call->stream_id, NGHTTP2_CANCEL);
  finish(*call, Status(StatusCode::Cancelled, "The call was cancelled."));
  flush_locked();
}

void Http2Session::close(const std::string& reason) {
  std::lock_guard lock(lock_);
  close_locked(reason);
}

void Http2Session::close_locked(const std::string& reason) {
  // The first reason is kept; later closes change nothing.
  if (closed_) return;
  closed_ = true;
  usable_.store(false, std::memory_order_release);
  close_reason_ = reason;
  // close_reason_ is already set, since lost_status() reads it. Moving the map out leaves calls_
  // empty while the local copy keeps each call alive until it has been finished.
  auto calls = std::exchange(calls_, {});
  for (auto& [id, call] : calls) {
    call->open = false;
    finish(*call, lost_status());
  }
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Http2Session::finish(CallState& call, Status status) {
  // The first end wins. After fail_stream() sets ResourceExhausted, for example, the stream
  // closing with CANCEL does not turn it into Cancelled.
  if (call.end) return;
  call.end = std::move(status);
  deliver(call);
}

void Http2Session::fail_stream(CallState& call, Status status) {
  if (call.open)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
  finish(call, std::move(status));
}

void Http2Session::deliver(CallState& call) {
  if (!call.waiter) return;
  // A unary call is ready only at its end; a streaming call is ready with headers, a message or an
  // end.
  if (call.unary ? !call.end : !call.headers && call.messages.empty() && !call.end) return;
  // The waiter is moved out first, so one poll() is answered at most once, and the next event
  // stays stored until another poll().
  auto waiter = std::move(call.waiter);
  if (resume_here_ == nullptr) {
    waiter->complete_with([&] { return take_event(call); });
  } else if (auto resumption = waiter->take_with([&] { return take_event(call); })) {
    resume_here_->push_back(std::move(*resumption));
  }
}

// Call only when deliver() has found something ready, as `end` is dereferenced without a check. A
// streaming reply with two messages gives headers, message, message, end over four polls. The end
// is copied, not moved, so further polls give it again.
CallEvent Http2Session::take_event(CallState& call) {
  if (call.unary) {
    UnaryReply reply{std::nullopt, *call.end};
    if (!call.messages.empty()) reply.message = std::move(call.messages.front());
    call.messages.clear();
    call.queued_bytes = 0;
    return reply;
  }
  if (call.headers) return *std::exchange(call.headers, std::nullopt);
  if (!call.messages.empty()) {
    ReplyMessage message{std::move(call.messages.front())};
    call.messages.pop_front();
    call.queued_bytes -= message.bytes.size();
    release_window(call);
    return message;
  }
  return CallEnd{*call.end};
}

// Returns the stream's received bytes to the sender unless too much is waiting. With two whole
// messages of 600 KiB queued, 1200 KiB exceeds the 1024 KiB limit and the bytes are held back;
// once the caller takes one, 600 KiB remain and take_event() releases them.
void Http2Session::release_window(CallState& call) {
  if (!call.open || closed_) {
    call.unreleased = 0;
    return;
  }
  if (call.unreleased == 0 || call.queued_bytes > kQueueLimit) return;
  nghttp2_session_consume_stream(session_, call.stream_id, call.unreleased);
  call.unreleased = 0;
}

CallState* Http2Session::find(std::int32_t stream_id) {
  auto it = calls_.find(stream_id);
  return it == calls_.end() ? nullptr : it->second.get();
}

void Http2Session::on_headers_frame(CallState& call, bool end_stream) {
  // Taking the block leaves it empty for the trailers, which arrive as a second HEADERS frame on
  // the same stream.
  HeaderBlock block = std::exchange(call.block, {});
  if (call.end) return;
  // A final HTTP status is already known, so this block holds the trailers and ends the reply.
  if (call.http_status) {
    finish(call, final_status(call, block));
    return;
  }
  int http_status = http_status_of(block).value_or(0);
  // An interim answer such as 103 is skipped without recording its status, so the next block is
  // still read as the real response headers.
  if (http_status >= 100 && http_status < 200) return;
  call.http_status = http_status;
  // Headers that also end the stream are the whole reply, so the gRPC status is read from them
  // directly.
  if (end_stream) {
    finish(call, status_from_block(block, http_status));
  } else if (http_status != 200) {
    fail_stream(call,
                Status(code_from_http_status(http_status),
                       fmt::format("The service answered with HTTP status {}.", http_status)));
  } else if (!call.unary) {
    call.headers = ReplyHeaders{custom_metadata(block)};
    deliver(call);
  }
}

void Http2Session::on_data(CallState& call, const std::uint8_t* data, std::size_t size) {
  if (call.end) return;
  std::size_t before = call.messages.size();
  auto fed =
      call.reader.feed(std::string_view(reinterpret_cast<const char*>(data), size), call.messages);
  // Only messages completed by this chunk are added, and partial ones do not count. A 3 MiB
  // message can therefore pass through a 1 MiB window: its bytes are released as they arrive,
  // where counting them would stall the stream halfway.
  for (std::size_t i = before; i < call.messages.size(); ++i)
    call.queued_bytes += call.messages[i].size();
  call.unreleased += size;
  // Messages completed before the bad frame stay queued, and a streaming caller still gets them
  // before the error.
  if (!fed) {
    fail_stream(call, std::move(fed.error()));
    return;
  }
  if (call.unary && call.messages.size() > 1) {
    fail_stream(call, Status::internal("More than one response message."));
    return;
  }
  release_window(call);
  deliver(call);
}

void Http2Session::on_stream_closed(std::int32_t stream_id, std::uint32_t error_code) {
  auto it = calls_.find(stream_id);
  if (it == calls_.end()) return;
  // Takes over the map's share so that the call outlives the erase. Clearing `open` stops later
  // code from submitting frames for the closed stream.
  auto call = std::move(it->second);
  calls_.erase(it);
  call->open = false;
  call->unreleased = 0;
  if (!call->end) finish(*call, status_for_reset(error_code));
}

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* session = static_cast<Http2Session*>(self);
  if (session->closed_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto* call = session->find(frame->hd.stream_id)) call->block.clear();
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                            std::uint8_t, void* self) {
  auto* session = static_cast<Http2Session*>(self);
  if (session->closed_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto* call = session->find(frame->hd.stream_id))
    call->block.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                             std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

// For DATA, nghttp2 calls this after the frame's chunks have been delivered, so final_status()
// sees all the bytes. GOAWAY only stops new calls from choosing this session; it does not itself
// end the calls in flight.
int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* session = static_cast<Http2Session*>(self);
  if (session->closed_) return 0;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (auto* call = session->find(frame->hd.stream_id))
        session->on_headers_frame(*call, end_stream);
      break;
    case NGHTTP2_DATA:
      if (auto* call = session->find(frame->hd.stream_id); call && end_stream)
        session->finish(*call, final_status(*call, {}));
      break;
    case NGHTTP2_GOAWAY:
      session->usable_.store(false, std::memory_order_release);
      break;
    default:
      break;
  }
  return 0;
}

// Connection credit is returned before the lookup, so bytes for a stream that is no longer known
// do not use it up for the others.
int Http2Session::on_data_chunk_recv(nghttp2_session* nghttp2, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t len, void* self) {
  auto* session = static_cast<Http2Session*>(self);
  if (session->closed_) return 0;
  // The connection window goes back at once: what is held per stream is
  // bounded by the stream windows.
  nghttp2_session_consume_connection(nghttp2, len);
  if (auto* call = session->find(stream_id)) session->on_data(*call, data, len);
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id,
                                  std::uint32_t error_code, void* self) {
  auto* session = static_cast<Http2Session*>(self);
  if (!session->closed_) session->on_stream_closed(stream_id, error_code);
  return 0;
}

// nghttp2 calls this repeatedly for as much as it can send. A body of 40000 bytes with a `length`
// of 16384 goes out as 16384, 16384 and 7232, and the last piece sets EOF, which ends the request
// side of the stream.
ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                std::size_t length, std::uint32_t* data_flags,
                                nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  std::size_t size = std::min(length, call->body.size() - call->sent);
  std::memcpy(buf, call->body.data() + call->sent, size);
  call->sent += size;
  if (call->sent == call->body.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    // Swapping gives the memory back while the call waits for its reply, which clear() need not
    // do. `sent` returns to 0 to match the empty body, so the subtraction above cannot wrap.
    std::string().swap(call->body);
    call->sent = 0;
  }
  return static_cast<ssize_t>(size);
}

}  // namespace rpc::client_detail
