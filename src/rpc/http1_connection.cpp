/*
 * Serves HTTP/1.1 requests one after another on a single socket. For each one it parses the head,
 * spawns a task that runs the service, feeds the body to that task, and waits until the response
 * has left before it parses the next head. The task and the connection meet in the shared Exchange
 * and the output queue, both under one mutex, with one notifier to wake whichever side waits.
 * Responses are queued as text and written from the strand, so a handler never writes to the
 * socket itself. A client that disconnects marks the exchange gone, which aborts the handler and
 * turns its later sends into no-ops.
 */
#include <array>
#include <cctype>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "rpc/call_task.hpp"
#include "rpc/connection.hpp"
#include "rpc/notifier.hpp"
#include "rpc/transport_call.hpp"

namespace rpc::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// The request body read ahead of the handler, and the response queued ahead
// of the client, are held to about this much.
constexpr std::size_t kBufferBytes = 1 << 20;
// Bytes of a next request kept while watching for the client to go; what
// comes beyond them is read and dropped, so the client's close is still seen.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

// One request and its response. Guarded by the connection's mutex.
struct Exchange : CallState {
  // Copied from the request. When false, the response carries "connection: close" and the
  // connection ends after it.
  bool keep_alive = true;
};

class Http1Connection;

class Http1Call final : public TransportCall {
 public:
  // The base is built from the mutex, the exchange and the notifier first, before the two pointers
  // are moved into members.
  Http1Call(std::shared_ptr<Http1Connection> connection, std::shared_ptr<Exchange> exchange);

  runtime::Task<void> send_headers(unsigned status, Headers headers, bool end) override;
  runtime::Task<void> send_data(std::string bytes) override;
  runtime::Task<void> send_trailers(Headers trailers) override;

  // Once the handler is done: the unread body is dropped, and a response it
  // left unfinished ends the connection, the only way to cut it short.
  void release();

 private:
  // HTTP/1 has no flow-control window to credit. Taking body bytes only has to wake read_body,
  // which body_taken() does.
  void body_taken_locked(std::size_t) override {}
  void body_taken() override;

  std::shared_ptr<Http1Connection> connection_;
  std::shared_ptr<Exchange> exchange_;
};

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, std::shared_ptr<Service> service)
      : socket_(std::move(socket)), service_(std::move(service)) {}

  runtime::Task<void> run(std::string received);

  // With `mutex` held: queues bytes for the client.
  void queue_output_locked(std::string_view bytes) {
    output_.append(bytes);
    // Posted, not called: flush() locks the mutex that the caller already holds, and writes must
    // start on the strand. Extra posts do no harm, as flush() returns when a write is running or
    // nothing is queued.
    asio::post(strand_, [self = shared_from_this()] { self->flush(); });
  }

  // Leaves out the bytes in writing_buffer_, so a batch being written no longer counts against
  // kBufferBytes.
  std::size_t queued_locked() const { return output_.size(); }

  std::mutex mutex;  // guards every Exchange and the queued output
  // Shared by all waits: body arrived or taken, output drained, watching read finished. Every
  // waiter rechecks its own condition, so a wake meant for another is harmless.
  Notifier changed;

 private:
  void flush();
  runtime::Task<bool> read_body(http::request_parser<http::buffer_body>& parser, Exchange& exchange);
  runtime::Task<bool> await_response(Exchange& exchange);
  void watch_for_close();
  runtime::Task<void> send_error(unsigned status);
  void mark_gone(Exchange& exchange);

  tcp::socket socket_;
  std::shared_ptr<Service> service_;
  asio::any_io_executor strand_;
  // Outlives each request's parser, since it may already hold the start of the next request.
  beast::flat_buffer buffer_;
  // Still points to the last exchange between requests, so code that finds it set must also look
  // at `ended` or `gone`.
  std::shared_ptr<Exchange> current_;
  std::optional<runtime::JoinHandle<void>> task_;
  std::string output_;

  // Touched on the strand only.
  std::string writing_buffer_;
  bool writing_ = false;
  bool watching_ = false;
  bool stop_watching_ = false;
  // Read-ahead was dropped: the next request is lost, so the connection ends
  // once the current response is out.
  bool dropped_read_ahead_ = false;
  std::array<char, 4096> dropped_;
};

std::string status_line(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

// A request that broke HTTP/1.1 rules, as opposed to one cut off or a failed socket.
bool is_malformed(error_code ec) {
  // Identifies Beast's HTTP error category through one of its members. header_limit belongs to it
  // too, so the caller has to test for that first.
  return ec.category() == make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Http1Call

Http1Call::Http1Call(std::shared_ptr<Http1Connection> connection, std::shared_ptr<Exchange> exchange)
    : TransportCall(connection->mutex, *exchange, connection->changed),
      connection_(std::move(connection)),
      exchange_(std::move(exchange)) {}

// The connection reads the body ahead only while room is left.
void Http1Call::body_taken() { connection_->changed.notify_all(); }

runtime::Task<void> Http1Call::send_headers(unsigned status, Headers headers, bool end) {
  std::lock_guard lock(connection_->mutex);
  Exchange& ex = *exchange_;
  // A second head, or one for a client that has left, is dropped silently.
  if (ex.gone || ex.started) co_return;
  ex.started = true;
  ex.ended = end;
  std::string head = status_line(status);
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  // The body's length is not known yet, so it goes out in chunks that send_trailers() closes. With
  // `end` there is no body, and this head completes the response.
  head += end ? "content-length: 0\r\n" : "transfer-encoding: chunked\r\n";
  if (!ex.keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  connection_->queue_output_locked(head);
  connection_->changed.notify_all();
}

runtime::Task<void> Http1Call::send_data(std::string bytes) {
  auto& connection = *connection_;
  {
    std::lock_guard lock(connection.mutex);
    Exchange& ex = *exchange_;
    // Empty data must not be sent: a chunk of size zero would end the body.
    if (ex.gone || !ex.started || ex.ended || bytes.empty()) co_return;
    // The chunk size is in hex: 26 bytes are announced as "1a\r\n".
    connection.queue_output_locked(fmt::format("{:x}\r\n", bytes.size()));
    connection.queue_output_locked(bytes);
    connection.queue_output_locked("\r\n");
  }
  // The bytes are queued before the wait, so one large send passes whole and the limit only delays
  // the handler's next step. A client that leaves ends the wait too.
  co_await connection.changed.wait_until(
      connection.mutex, [&] { return exchange_->gone || connection.queued_locked() < kBufferBytes; });
}

runtime::Task<void> Http1Call::send_trailers(Headers trailers) {
  std::lock_guard lock(connection_->mutex);
  Exchange& ex = *exchange_;
  if (ex.gone || !ex.started || ex.ended) co_return;
  ex.ended = true;
  // The zero-size chunk ends the body, then come the trailer fields and an empty line. Without
  // trailers this is "0\r\n\r\n".
  std::string end = "0\r\n";
  for (const auto& [name, value] : trailers) end += fmt::format("{}: {}\r\n", name, value);
  end += "\r\n";
  connection_->queue_output_locked(end);
  connection_->changed.notify_all();
}

void Http1Call::release() {
  {
    std::lock_guard lock(connection_->mutex);
    Exchange& ex = *exchange_;
    // read_body() still reads the rest of the request but stores none of it, so the next request
    // starts at the right byte.
    ex.discard_body = true;
    ex.body.clear();
    if (!ex.ended) ex.gone = true;
  }
  connection_->changed.notify_all();
}

// Http1Connection

runtime::Task<void> Http1Connection::run(std::string received) {
  // Must be set before anything is queued, because queue_output_locked() posts to it.
  strand_ = co_await asio::this_coro::executor;
  // Bytes read before this connection took over go in first, so the parser sees them ahead of the
  // socket's.
  auto prepared = buffer_.prepare(received.size());
  asio::buffer_copy(prepared, asio::buffer(received));
  buffer_.commit(received.size());
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    // Beast's default limit would reject large bodies. Memory stays bounded because read_body()
    // pauses while the handler is behind.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket_, buffer_, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await send_error(431);
      } else if (is_malformed(ec)) {
        co_await send_error(400);
      }
      break;
    }
    auto& request = parser.get();
    auto exchange = std::make_shared<Exchange>();
    exchange->head.method = std::string(request.method_string());
    exchange->head.target = std::string(request.target());
    exchange->head.version = HttpVersion::Http1;
    for (const auto& field : request) {
      // Lower-cased to match HTTP/2, where field names are always lower case.
      exchange->head.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    exchange->keep_alive = request.keep_alive();
    bool expects_continue = lower(request[http::field::expect]) == "100-continue";
    {
      std::lock_guard lock(mutex);
      current_ = exchange;
      // Queued before the handler is spawned, so it precedes the real response.
      if (expects_continue) queue_output_locked("HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto call = std::make_shared<Http1Call>(shared_from_this(), exchange);
    task_.emplace(runtime::spawn(run_call(std::move(call), service_)));
    if (!co_await read_body(parser, *exchange)) break;
    // The next head is parsed only after this response is written, which keeps pipelined requests
    // answered in order.
    if (!co_await await_response(*exchange)) break;
    task_.reset();
    if (!exchange->keep_alive || dropped_read_ahead_) break;
  }
  bool unfinished = false;
  {
    std::lock_guard lock(mutex);
    // True when the body was cut off before the response ended, and the handler must then be
    // aborted. An idle connection that closes has its last exchange ended, or none at all.
    unfinished = current_ && !current_->ended;
  }
  if (unfinished) mark_gone(*current_);
  // Let what is queued go out before the connection closes.
  co_await changed.wait_until(mutex, [&] { return (output_.empty() && !writing_) || !socket_.is_open(); });
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

runtime::Task<bool> Http1Connection::read_body(http::request_parser<http::buffer_body>& parser,
                                               Exchange& exchange) {
  std::array<char, 16 * 1024> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    // Only says that the chunk is full while more body follows, so it is no failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    // Beast lowers `size` to the space left over: with 4096 of 16384 bytes left, 12288 were read.
    std::size_t got = chunk.size() - parser.get().body().size;
    {
      std::lock_guard lock(mutex);
      if (!exchange.discard_body) exchange.body.append(chunk.data(), got);
    }
    changed.notify_all();
    // Checked after the append, so the stored body can pass kBufferBytes by just under one chunk.
    co_await changed.wait_until(mutex, [&] {
      return exchange.discard_body || exchange.gone || exchange.body.size() < kBufferBytes;
    });
  }
  {
    std::lock_guard lock(mutex);
    exchange.body_ended = true;
  }
  changed.notify_all();
  co_return true;
}

runtime::Task<bool> Http1Connection::await_response(Exchange& exchange) {
  stop_watching_ = false;
  watch_for_close();
  co_await changed.wait_until(mutex, [&] {
    // Both are needed: flush() empties output_ when a write starts, while the bytes are still on
    // their way.
    return (exchange.ended && output_.empty() && !writing_) || exchange.gone;
  });
  // Set before the cancel, so that the read's handler takes the abort as asked for and not as a
  // lost client.
  stop_watching_ = true;
  if (watching_) socket_.cancel();
  // The next parse uses the same socket and buffer_, so the watching read must have finished with
  // them.
  co_await changed.wait_until(mutex, [&] { return !watching_; });
  std::lock_guard lock(mutex);
  co_return !exchange.gone;
}

void Http1Connection::watch_for_close() {
  // Past the read-ahead limit the reads go on, into a scratch buffer: only a
  // read sees the client's close or a reset behind the bytes it sent ahead.
  const bool keep = buffer_.size() < kReadAheadBytes;
  watching_ = true;
  socket_.async_read_some(
      keep ? buffer_.prepare(dropped_.size()) : asio::buffer(dropped_),
      asio::bind_executor(strand_, [self = shared_from_this(), keep](error_code ec, std::size_t n) {
        self->watching_ = false;
        if (keep) {
          // These bytes belong to the next request and stay for its parser.
          self->buffer_.commit(n);
        } else if (n > 0) {
          self->dropped_read_ahead_ = true;
        }
        if (!ec && !self->stop_watching_) {
          self->watch_for_close();
        } else if (ec && !(self->stop_watching_ && ec == asio::error::operation_aborted)) {
          // End of stream counts as well as a reset. Only the abort that await_response() asked
          // for is let through.
          if (self->current_) self->mark_gone(*self->current_);
        }
        self->changed.notify_all();
      }));
}

void Http1Connection::mark_gone(Exchange& exchange) {
  {
    std::lock_guard lock(mutex);
    // The first caller does the work; later ones return without aborting again.
    if (exchange.gone) return;
    exchange.gone = true;
    exchange.discard_body = true;
  }
  // Outside the lock: aborting can run task code at once.
  if (task_) task_->abort();
  changed.notify_all();
}

void Http1Connection::flush() {
  // The running write calls flush() again when it completes, so whatever was queued meanwhile
  // leaves as one batch.
  if (writing_) return;
  {
    std::lock_guard lock(mutex);
    if (output_.empty()) return;
    // async_write needs its bytes to stay in place, while handlers go on appending to output_,
    // which may reallocate.
    writing_buffer_.swap(output_);
    output_.clear();
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(writing_buffer_),
                    asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->writing_buffer_.clear();
                      if (ec) {
                        {
                          std::lock_guard lock(self->mutex);
                          // Nothing queued can be delivered any more. Emptying it lets the waits
                          // for a drained queue end.
                          self->output_.clear();
                        }
                        if (self->current_) self->mark_gone(*self->current_);
                        error_code ignored;
                        self->socket_.close(ignored);
                      }
                      self->changed.notify_all();
                      if (!ec) self->flush();
                    }));
}

runtime::Task<void> Http1Connection::send_error(unsigned status) {
  {
    std::lock_guard lock(mutex);
    // A head that failed to parse has no Exchange or handler, so the reply is queued directly.
    queue_output_locked(status_line(status) + "content-length: 0\r\nconnection: close\r\n\r\n");
  }
  co_await changed.wait_until(mutex, [&] { return (output_.empty() && !writing_) || !socket_.is_open(); });
}

}  // namespace

runtime::Task<void> serve_http1(tcp::socket socket, std::string received, std::shared_ptr<Service> service) {
  // Has to be owned by a shared_ptr, as posted flushes, socket handlers and calls each take a
  // reference through shared_from_this().
  auto connection = std::make_shared<Http1Connection>(std::move(socket), std::move(service));
  co_await connection->run(std::move(received));
}

}  // namespace rpc::detail
