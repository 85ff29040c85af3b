#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "rpc/call_task.hpp"
#include "rpc/connection.hpp"
#include "rpc/connection_table.hpp"
#include "rpc/notifier.hpp"
#include "rpc/transport_call.hpp"
#include "runtime/memory.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace rpc::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kWindowBytes = 1 << 20;
constexpr std::uint32_t kMaxFrameBytes = 16 * 1024;
constexpr std::size_t kMaxHeaderListBytes = 16 * 1024;
// Header blocks over the limit that a connection may send, each refused with
// 431, before it is closed: one is a client's mistake, a second a pattern.
// Decoding stops at the limit, so each costs little more than its bytes.
constexpr int kOversizeHeaderBlocksAllowed = 1;
// Empty DATA frames without END_STREAM in a row on one stream: they carry
// nothing, so a run of them is a flood. No client we know sends two in a row;
// the slack is for one that flushes empty writes now and then.
constexpr int kEmptyDataFramesAllowed = 16;
// Streams that this server reset, whose late HEADERS (trailers the client
// sent before it saw the reset) are ignored as they must be; HEADERS on any
// other closed stream end the connection. The oldest resets are forgotten
// first: a client does not send on a stream reset that many streams ago.
constexpr std::size_t kRememberedResets = 256;
// How long a client that was asked to leave to make room may take to go.
constexpr runtime::Duration kGoodbyeGrace = std::chrono::seconds(1);
// A handler that sends faster than the client reads waits above this.
constexpr std::size_t kSendBufferBytes = 1 << 20;
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
constexpr std::size_t kReadBufferBytes = 16 * 1024;
constexpr int kReadsBeforeYield = 16;
// Calls of a closed connection ended in one step of its strand.
constexpr std::size_t kEndBatch = 64;

// Kept out of line: a coroutine that resumes on another thread must not
// reuse the address it computed on the first.
// Made on a thread's first read: as a static block it would be zeroed, and
// so made resident, in every thread of the process, most of which never
// read a socket.
[[gnu::noinline]] char* thread_read_buffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kReadBufferBytes);
  return buffer.get();
}

// One request stream. Guarded by its connection's mutex.
struct Stream : CallState {
  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  const std::int32_t id;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  int empty_data_run = 0;

  std::string out;
  std::size_t out_offset = 0;
  Headers trailers;
  bool deferred = false;

  std::optional<runtime::JoinHandle<void>> task;
  Notifier changed;

  std::size_t unsent() const { return out.size() - out_offset; }
  std::size_t sent_bytes = 0;
};

// A reply this large leaves the heap with much free memory once it is out.
constexpr std::size_t kLargeReplyBytes = 1 << 20;

class Http2Connection;

class Http2Call final : public TransportCall {
 public:
  Http2Call(std::shared_ptr<Http2Connection> connection, std::shared_ptr<Stream> stream);

  runtime::Task<void> send_headers(unsigned status, Headers headers, bool end) override;
  runtime::Task<void> send_data(std::string bytes) override;
  runtime::Task<void> send_trailers(Headers trailers) override;

  // Lets go of the stream once the handler is done: unread body is given
  // back to flow control, and an unfinished response is reset.
  void release();

 private:
  void body_taken_locked(std::size_t bytes) override;
  void body_taken() override;

  std::shared_ptr<Http2Connection> connection_;
  std::shared_ptr<Stream> stream_;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, std::shared_ptr<Service> service,
                  std::shared_ptr<ConnectionSlot> slot)
      : socket_(std::move(socket)), service_(std::move(service)), slot_(std::move(slot)) {}

  ~Http2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    // The last of its calls has ended too: a trim any sooner would hold the
    // heap while tens of thousands of them are still letting go of theirs.
    runtime::trim_free_memory_soon();
  }

  runtime::Task<void> run(std::string received);

  // Asks the connection's strand to send what the session has queued. One
  // request is enough while another is pending: it flushes all that was
  // queued before it runs.
  void schedule_flush() {
    // The read loop flushes after every step it runs: a handler that it
    // started at once needs no request of its own.
    if (strand_running_here() && in_read_step_) return;
    if (flush_pending_.exchange(true, std::memory_order_acq_rel)) return;
    asio::post(strand_, [self = shared_from_this()] {
      self->flush_pending_.store(false, std::memory_order_release);
      self->flush();
    });
  }

  std::mutex mutex;  // guards session_ and every Stream
  nghttp2_session* session_ = nullptr;

 private:
  bool strand_running_here() const {
    auto* strand = strand_.target<asio::strand<asio::any_io_executor>>();
    return strand != nullptr && strand->running_in_this_thread();
  }
  bool start_session();
  bool feed(const char* data, std::size_t size);
  void flush();
  bool wants_io() const {
    return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
  }
  runtime::Task<void> drain_writes();
  runtime::Task<void> close_all();
  // Tells the call of a closed connection that its client has gone, and
  // aborts it unless it ends by itself.
  void end_call(std::shared_ptr<Stream> stream);
  void close_for(CloseReason reason);
  void start_request(const std::shared_ptr<Stream>& stream);
  // Spawning, aborting and telling a call that its client has gone can run
  // task code at once, so they wait until the mutex is released.
  void run_deferred();
  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user);

  tcp::socket socket_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<ConnectionSlot> slot_;
  asio::any_io_executor strand_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // Guarded by the mutex, as the streams are.
  std::int32_t highest_stream_id_ = 0;
  std::set<std::int32_t> reset_by_us_;
  int oversize_blocks_ = 0;
  // On the strand: the client's settings have come; the server asked the
  // idle client to leave, and waits for it to go.
  bool handshake_done_ = false;
  bool lingering_ = false;
  // Frames written beside nghttp2's, and whether the last frame nghttp2 gave
  // left a header block open.
  std::string injected_;
  bool header_block_open_ = false;
  std::vector<std::shared_ptr<Stream>> to_start_;
  std::vector<std::shared_ptr<Stream>> to_abort_;
  GoneHooks to_tell_;

  std::atomic<bool> flush_pending_{false};
  // Set on the strand while the read loop feeds what it read; read elsewhere
  // only after strand_running_here() said that this thread holds the strand.
  bool in_read_step_ = false;

  // Touched on the strand only.
  std::string write_buffer_;
  bool writing_ = false;
  Notifier written_;
};

// A whole HEADERS frame that ends `stream_id` with status 431. The status is a
// literal that names ":status" from the static table and is not indexed, so
// the frame leaves the compression state of the connection as it was.
std::string refusal_frame(std::int32_t stream_id) {
  constexpr char kBlock[] = {0x08, 0x03, '4', '3', '1'};
  std::string frame = {0, 0, static_cast<char>(sizeof kBlock), NGHTTP2_HEADERS,
                       NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS};
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame += static_cast<char>((static_cast<std::uint32_t>(stream_id) >> shift) & 0xFF);
  }
  frame.append(kBlock, sizeof kBlock);
  return frame;
}

std::vector<nghttp2_nv> to_nv(const Headers& headers) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

ssize_t read_response_data(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                           void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  std::size_t n = std::min(s->unsent(), length);
  std::memcpy(buf, s->out.data() + s->out_offset, n);
  s->out_offset += n;
  s->sent_bytes += n;
  if (s->out_offset == s->out.size()) {
    s->out.clear();
    s->out_offset = 0;
  } else if (s->out_offset > kWriteBatchBytes && s->out_offset > s->out.size() / 2) {
    s->out.erase(0, s->out_offset);
    s->out_offset = 0;
  }
  if (n > 0) s->changed.notify_all();
  if (s->unsent() == 0 && s->ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s->trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nv = to_nv(s->trailers);
      nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// Http2Call

Http2Call::Http2Call(std::shared_ptr<Http2Connection> connection, std::shared_ptr<Stream> stream)
    : TransportCall(connection->mutex, *stream, stream->changed),
      connection_(std::move(connection)),
      stream_(std::move(stream)) {}

void Http2Call::body_taken_locked(std::size_t bytes) {
  nghttp2_session_consume(connection_->session_, stream_->id, bytes);
}

void Http2Call::body_taken() {
  connection_->schedule_flush();
}

runtime::Task<void> Http2Call::send_headers(unsigned status, Headers headers, bool end) {
  {
    std::lock_guard lock(connection_->mutex);
    Stream& s = *stream_;
    if (s.gone || s.started) co_return;
    s.started = true;
    s.ended = end;
    headers.insert(headers.begin(), {":status", std::to_string(status)});
    auto nv = to_nv(headers);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_response_data;
    nghttp2_submit_response(connection_->session_, s.id, nv.data(), nv.size(),
                            end ? nullptr : &provider);
  }
  connection_->schedule_flush();
}

runtime::Task<void> Http2Call::send_data(std::string bytes) {
  Stream& s = *stream_;
  {
    std::lock_guard lock(connection_->mutex);
    if (s.gone || !s.started || s.ended) co_return;
    // A large reply is taken over instead of copied once more.
    if (s.unsent() == 0) {
      s.out = std::move(bytes);
      s.out_offset = 0;
    } else {
      s.out.append(bytes);
    }
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(connection_->session_, s.id);
    }
  }
  connection_->schedule_flush();
  co_await s.changed.wait_until(connection_->mutex,
                                [&] { return s.gone || s.unsent() < kSendBufferBytes; });
}

runtime::Task<void> Http2Call::send_trailers(Headers trailers) {
  {
    std::lock_guard lock(connection_->mutex);
    Stream& s = *stream_;
    if (s.gone || !s.started || s.ended) co_return;
    s.ended = true;
    s.trailers = std::move(trailers);
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(connection_->session_, s.id);
    }
  }
  connection_->schedule_flush();
}

void Http2Call::release() {
  {
    std::lock_guard lock(connection_->mutex);
    Stream& s = *stream_;
    s.discard_body = true;
    if (!s.body.empty()) {
      nghttp2_session_consume(connection_->session_, s.id, s.body.size());
      s.body.clear();
    }
    if (s.gone) return;
    if (!s.ended) {
      nghttp2_submit_rst_stream(connection_->session_, NGHTTP2_FLAG_NONE, s.id,
                                NGHTTP2_INTERNAL_ERROR);
    }
  }
  connection_->schedule_flush();
}

// Http2Connection

bool Http2Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Request bodies are given back to flow control as handlers read them.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Without a stream limit nghttp2 would keep every closed stream for
  // priorities, which we do not use: a long-lived connection would grow
  // with each call.
  nghttp2_option_set_no_closed_streams(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindowBytes},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameBytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderListBytes)},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowBytes);
  return true;
}

runtime::Task<void> Http2Connection::run(std::string received) {
  strand_ = co_await asio::this_coro::executor;
  // flush() writes at once what the socket takes without waiting.
  error_code ignored;
  socket_.non_blocking(true, ignored);
  {
    std::lock_guard lock(mutex);
    if (!start_session()) co_return;
  }
  slot_->set_closer([weak = weak_from_this()](CloseReason reason) {
    if (auto self = weak.lock()) self->close_for(reason);
  });
  in_read_step_ = true;
  bool broken = !feed(received.data(), received.size());
  in_read_step_ = false;
  flush();
  int reads_in_a_row = 0;
  while (!broken) {
    // An idle connection holds no read buffer: it waits until the socket has
    // bytes, then reads them into its thread's buffer, which feed() copies.
    auto buf = asio::buffer(thread_read_buffer(), kReadBufferBytes);
    error_code ec;
    const std::size_t n = socket_.read_some(buf, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      reads_in_a_row = 0;
      auto [wait_ec] =
          co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) break;
      continue;
    }
    if (ec) break;
    in_read_step_ = true;
    broken = !feed(static_cast<const char*>(buf.data()), n);
    in_read_step_ = false;
    flush();
    {
      std::lock_guard lock(mutex);
      if (!wants_io() && !lingering_) break;
    }
    // A client that never pauses still lets the thread serve others.
    if (++reads_in_a_row == kReadsBeforeYield) {
      reads_in_a_row = 0;
      co_await asio::post(asio::use_awaitable);
    }
  }
  if (broken) {
    {
      std::lock_guard lock(mutex);
      // Unless a callback ended the session with a cause of its own.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    }
    flush();
    co_await drain_writes();
  }
  co_await close_all();
}

bool Http2Connection::feed(const char* data, std::size_t size) {
  ssize_t rv = 0;
  {
    std::lock_guard lock(mutex);
    rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  }
  run_deferred();
  return rv >= 0;
}

void Http2Connection::run_deferred() {
  std::vector<std::shared_ptr<Stream>> to_start;
  std::vector<std::shared_ptr<Stream>> to_abort;
  GoneHooks to_tell;
  {
    std::lock_guard lock(mutex);
    to_start.swap(to_start_);
    to_abort.swap(to_abort_);
    to_tell.swap(to_tell_);
  }
  for (auto& stream : to_abort) stream->task->abort();
  run_gone_hooks(to_tell);
  for (auto& stream : to_start) {
    auto call = std::make_shared<Http2Call>(shared_from_this(), stream);
    // A handler that answers without waiting is done before this returns,
    // so its response leaves with the flush that follows this read.
    auto task = runtime::spawn_eager(strand_, run_call(std::move(call), service_));
    bool abort = false;
    {
      std::lock_guard lock(mutex);
      abort = stream->gone && stream->needs_abort_when_gone();
      stream->task.emplace(std::move(task));
    }
    if (abort) stream->task->abort();
  }
}

void Http2Connection::flush() {
  if (writing_ || !socket_.is_open()) return;
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(mutex);
      for (;;) {
        // Frames of our own go between nghttp2's, never inside a header
        // block that nghttp2 has begun.
        if (!injected_.empty() && !header_block_open_) {
          write_buffer_ += injected_;
          injected_.clear();
        }
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        // Each call gives one whole frame.
        const std::uint8_t type = data[3];
        if (type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE ||
            type == NGHTTP2_CONTINUATION) {
          header_block_open_ = (data[4] & NGHTTP2_FLAG_END_HEADERS) == 0;
        }
        write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (write_buffer_.size() >= kWriteBatchBytes) break;
      }
      done = write_buffer_.empty() && injected_.empty() && !wants_io();
    }
    run_deferred();
    if (write_buffer_.empty()) {
      written_.notify_all();
      // Both sides said goodbye: stop the pending read as well.
      if (done && !lingering_) socket_.close();
      return;
    }
    // Most writes fit in the socket's buffer at once; only the rest waits
    // for the socket, with a hop back to the strand when it is out.
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(write_buffer_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      write_buffer_.clear();
      socket_.close(ec);
      written_.notify_all();
      return;
    }
    write_buffer_.erase(0, n);
    if (!write_buffer_.empty()) break;
  }
  writing_ = true;
  asio::async_write(
      socket_, asio::buffer(write_buffer_),
      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->writing_ = false;
        self->write_buffer_.clear();
        if (ec) {
          self->socket_.close(ec);
          self->written_.notify_all();
          return;
        }
        self->flush();
      }));
}

runtime::Task<void> Http2Connection::drain_writes() {
  // A peer that stopped reading gets a moment for the goodbye, not forever.
  auto written = [this]() -> runtime::Task<void> {
    co_await written_.wait_until(mutex, [this] { return !writing_; });
  };
  co_await runtime::select_random(written(), runtime::sleep(std::chrono::seconds(1)));
}

runtime::Task<void> Http2Connection::close_all() {
  // Let go of block by block: freeing one large array after the calls'
  // many small blocks sets the allocator merging all of those at once, in
  // a step that holds up every other request.
  std::deque<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, s] : streams_) {
      s->gone = true;
      streams.push_back(std::move(s));
    }
    // Its buckets go now, while few small blocks wait to be merged.
    decltype(streams_)().swap(streams_);
    to_start_.clear();
  }
  run_deferred();
  error_code ignored;
  socket_.close(ignored);
  // A batch at a time, with the workers free for others in between: the
  // steps of tens of thousands of ending calls would otherwise queue up in
  // one go ahead of every other client's request.
  try {
    while (!streams.empty()) {
      for (std::size_t i = 0; i < kEndBatch && !streams.empty(); ++i) {
        end_call(std::move(streams.front()));
        streams.pop_front();
      }
      if (!streams.empty()) co_await asio::post(asio::use_awaitable);
    }
  } catch (...) {
    // Cancelled between two batches: no call may be left waiting.
    for (auto& stream : streams) end_call(std::move(stream));
    throw;
  }
}

void Http2Connection::end_call(std::shared_ptr<Stream> stream) {
  bool abort = false;
  GoneHooks hooks;
  {
    std::lock_guard lock(mutex);
    abort = stream->task && stream->needs_abort_when_gone();
    hooks.swap(stream->gone_hooks);
  }
  run_gone_hooks(hooks);
  stream->changed.notify_all();
  if (abort) stream->task->abort();
}

void Http2Connection::close_for(CloseReason reason) {
  if (!socket_.is_open()) return;
  error_code ignored;
  if (reason == CloseReason::Expired) {
    // The settings came as the deadline passed: the connection has settled.
    if (handshake_done_ && !lingering_) return;
    socket_.close(ignored);
    return;
  }
  if (!handshake_done_) {
    socket_.close(ignored);
    return;
  }
  bool idle = false;
  {
    std::lock_guard lock(mutex);
    // A request the client sent meanwhile lies above the last stream named
    // here, so the client knows to send it again on a new connection.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    idle = streams_.empty();
  }
  if (idle && reason == CloseReason::EvictedGently) {
    // Until the client leaves, what it sends is read and dropped, so it reads
    // the goodbye before it could meet a reset. One that stays is closed a
    // moment later.
    lingering_ = true;
    slot_->expect_within(kGoodbyeGrace);
  }
  // An idle connection closes once the goodbye is out; one with streams that
  // began after all serves them first.
  flush();
}

void Http2Connection::start_request(const std::shared_ptr<Stream>& stream) {
  stream->head.version = HttpVersion::Http2;
  to_start_.push_back(stream);
}

int Http2Connection::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  if (hd->type != NGHTTP2_HEADERS || hd->stream_id == 0) return 0;
  auto* self = static_cast<Http2Connection*>(user);
  const std::int32_t id = hd->stream_id;
  if (self->streams_.contains(id)) return 0;
  if (id % 2 == 1 && id > self->highest_stream_id_) return 0;
  if (self->reset_by_us_.contains(id)) return 0;
  // A stream that has closed, one the client skipped, or one of the
  // server's own: the client has lost track of its streams.
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Http2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                      void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = static_cast<Http2Connection*>(user);
  auto stream = std::make_shared<Stream>(frame->hd.stream_id);
  self->streams_[stream->id] = stream;
  self->highest_stream_id_ = std::max(self->highest_stream_id_, stream->id);
  self->slot_->request_began();
  nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
  return 0;
}

int Http2Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t namelen,
                               const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                               void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  // Counted as HTTP/2 counts the header list size.
  stream->header_bytes += namelen + valuelen + 32;
  if (stream->header_bytes > kMaxHeaderListBytes) {
    stream->headers_too_large = true;
    stream->discard_body = true;
    stream->head.headers.clear();
    if (++self->oversize_blocks_ > kOversizeHeaderBlocksAllowed) {
      // Ends the connection, so nothing of what it sent needs reading on.
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    } else {
      // nghttp2 drops a response to a stream it resets, so the refusal is
      // written beside it; the reset then asks the client, without error,
      // to stop sending the request.
      self->injected_ += refusal_frame(stream->id);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    // nghttp2 walks the rest of the block only to keep its compression
    // table, without handing over or checking more fields.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    stream->head.method = v;
  } else if (n == ":path") {
    stream->head.target = v;
  } else if (!n.starts_with(':')) {
    stream->head.headers.emplace_back(n, v);
  }
  return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 &&
      !self->handshake_done_) {
    // The preface and the client's settings are in: no timer from now on.
    self->handshake_done_ = true;
    self->slot_->clear_deadline();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->start_request(stream);
  }
  if (frame->hd.type == NGHTTP2_DATA) {
    const bool empty = frame->hd.length == frame->data.padlen;
    if (!empty || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      stream->empty_data_run = 0;
    } else if (++stream->empty_data_run > kEmptyDataFramesAllowed) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->body_ended = true;
    stream->changed.notify_all();
  }
  return 0;
}

int Http2Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto stream = self->find(stream_id);
  if (!stream || stream->discard_body) {
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), len);
  stream->changed.notify_all();
  return 0;
}

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame,
                                   void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    self->reset_by_us_.insert(frame->hd.stream_id);
    if (self->reset_by_us_.size() > kRememberedResets)
      self->reset_by_us_.erase(self->reset_by_us_.begin());
    return 0;
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = self->find(frame->hd.stream_id);
  // The response is complete while the request still runs (an early
  // refusal): tell the client to stop sending, without error.
  if (stream && !stream->body_ended) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Http2Connection::on_stream_close(nghttp2_session* session, std::int32_t stream_id,
                                     std::uint32_t, void* user) {
  auto* self = static_cast<Http2Connection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto stream = it->second;
  self->streams_.erase(it);
  self->slot_->request_ended();
  stream->gone = true;
  if (!stream->body.empty()) {
    nghttp2_session_consume(session, stream_id, stream->body.size());
    stream->body.clear();
  }
  stream->discard_body = true;
  if (stream->sent_bytes >= kLargeReplyBytes) runtime::trim_free_memory_soon();
  // A stream that closes before its response went out was reset by the
  // client: its handler is cancelled.
  bool response_sent = stream->ended && stream->unsent() == 0;
  if (!response_sent && stream->task && stream->needs_abort_when_gone()) {
    self->to_abort_.push_back(stream);
  }
  for (auto& hook : stream->gone_hooks) self->to_tell_.push_back(std::move(hook));
  stream->gone_hooks.clear();
  stream->changed.notify_all();
  return 0;
}

}  // namespace

runtime::Task<void> serve_http2(tcp::socket socket, std::string received,
                                std::shared_ptr<Service> service,
                                std::shared_ptr<ConnectionSlot> slot) {
  auto connection =
      std::make_shared<Http2Connection>(std::move(socket), std::move(service), std::move(slot));
  co_await connection->run(std::move(received));
}

}  // namespace rpc::detail
