#include <fmt/format.h>

#include <algorithm>
#include <array>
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
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include "rpc/call_task.hpp"
#include "rpc/connection.hpp"
#include "rpc/connection_table.hpp"
#include "rpc/http1_head.hpp"
#include "rpc/notifier.hpp"
#include "rpc/transport_call.hpp"
#include "runtime/memory.hpp"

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
// A head is read in pieces of at least this size (more when more is there).
constexpr std::size_t kHeadReadBytes = 512;
// Bytes of a next request kept while watching for the client to go; what
// comes beyond them is read and dropped, so the client's close is still seen.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

// One request and its response. Guarded by the connection's mutex.
struct Exchange : CallState {
  bool keep_alive = true;
  // An HTTP/1.0 client cannot read a chunked body: its body ends with the
  // connection.
  bool chunked = true;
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
  Http1Connection(tcp::socket socket, std::shared_ptr<Service> service,
                  std::shared_ptr<ConnectionSlot> slot)
      : socket_(std::move(socket)), service_(std::move(service)), slot_(std::move(slot)) {}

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
  // Reads until `buffer_` starts with a whole head; gives its length, or 0
  // when the connection is to end (a refusal is then sent).
  runtime::Task<std::size_t> read_head(bool first);
  std::shared_ptr<Exchange> accept_head(const http::request_parser<http::buffer_body>& parser);
  void close_for(CloseReason reason);
  runtime::Task<bool> read_body(http::request_parser<http::buffer_body>& parser,
                                Exchange& exchange);
  runtime::Task<bool> await_response(Exchange& exchange);
  void watch_for_close();
  runtime::Task<void> send_error(unsigned status);
  void mark_gone(Exchange& exchange);

  tcp::socket socket_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<ConnectionSlot> slot_;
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
  // Between reading a head and the end of its response.
  bool serving_ = false;
  // The server needs the connection's place: it ends after this response.
  bool close_after_response_ = false;
  std::array<char, 4096> dropped_;
};

std::string status_line(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Http1Call

Http1Call::Http1Call(std::shared_ptr<Http1Connection> connection,
                     std::shared_ptr<Exchange> exchange)
    : TransportCall(connection->mutex, *exchange, connection->changed),
      connection_(std::move(connection)),
      exchange_(std::move(exchange)) {}

// The connection reads the body ahead only while room is left.
void Http1Call::body_taken() {
  connection_->changed.notify_all();
}

runtime::Task<void> Http1Call::send_headers(unsigned status, Headers headers, bool end) {
  std::lock_guard lock(connection_->mutex);
  Exchange& ex = *exchange_;
  if (ex.gone || ex.started) co_return;
  ex.started = true;
  ex.ended = end;
  std::string head = status_line(status);
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  if (end) {
    head += "content-length: 0\r\n";
  } else if (ex.chunked) {
    head += "transfer-encoding: chunked\r\n";
  }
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
    if (ex.gone || !ex.started || ex.ended || bytes.empty()) co_return;
    if (!ex.chunked) {
      connection.queue_output_locked(bytes);
    } else {
      connection.queue_output_locked(fmt::format("{:x}\r\n", bytes.size()));
      connection.queue_output_locked(bytes);
      connection.queue_output_locked("\r\n");
    }
  }
  co_await connection.changed.wait_until(connection.mutex, [&] {
    return exchange_->gone || connection.queued_locked() < kBufferBytes;
  });
}

runtime::Task<void> Http1Call::send_trailers(Headers trailers) {
  std::lock_guard lock(connection_->mutex);
  Exchange& ex = *exchange_;
  if (ex.gone || !ex.started || ex.ended) co_return;
  ex.ended = true;
  // Without chunks there is nowhere to put trailers: the body just ends.
  if (!ex.chunked) {
    connection_->changed.notify_all();
    co_return;
  }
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
  strand_ = co_await asio::this_coro::executor;
  slot_->set_closer([weak = weak_from_this()](CloseReason reason) {
    if (auto self = weak.lock()) self->close_for(reason);
  });
  error_code ignored;
  // A read of a head returns at once when nothing has come yet; the
  // connection then waits for the socket.
  socket_.non_blocking(true, ignored);
  auto prepared = buffer_.prepare(received.size());
  asio::buffer_copy(prepared, asio::buffer(received));
  buffer_.commit(received.size());
  for (bool first = true;; first = false) {
    if (!first)
      slot_->expect_within(buffer_.size() > 0 ? slot_->limits().http1_head
                                              : slot_->limits().http1_idle);
    const std::size_t head_length = co_await read_head(first);
    if (head_length == 0) break;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);
    error_code ec;
    parser.put(asio::buffer(buffer_.data().data(), head_length), ec);
    buffer_.consume(head_length);
    if (ec || !parser.is_header_done()) {
      co_await send_error(ec == http::error::header_limit ? 431 : 400);
      break;
    }
    auto exchange = accept_head(parser);
    if (!exchange) {
      co_await send_error(400);
      break;
    }
    slot_->clear_deadline();
    slot_->request_began();
    serving_ = true;
    struct Served {
      Http1Connection& connection;
      ~Served() {
        connection.serving_ = false;
        connection.slot_->request_ended();
      }
    } served{*this};
    bool expects_continue =
        exchange->chunked && lower(parser.get()[http::field::expect]) == "100-continue";
    {
      std::lock_guard lock(mutex);
      current_ = exchange;
      if (expects_continue) queue_output_locked("HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto call = std::make_shared<Http1Call>(shared_from_this(), exchange);
    task_.emplace(runtime::spawn(run_call(std::move(call), service_)));
    if (!co_await read_body(parser, *exchange)) break;
    if (!co_await await_response(*exchange)) break;
    task_.reset();
    if (!exchange->keep_alive || dropped_read_ahead_ || close_after_response_) break;
  }
  bool unfinished = false;
  {
    std::lock_guard lock(mutex);
    unfinished = current_ && !current_->ended;
  }
  if (unfinished) mark_gone(*current_);
  // Let what is queued go out before the connection closes.
  co_await changed.wait_until(mutex,
                              [&] { return (output_.empty() && !writing_) || !socket_.is_open(); });
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  runtime::trim_free_memory_soon();
}

runtime::Task<std::size_t> Http1Connection::read_head(bool first) {
  std::size_t scanned = 0;
  for (;;) {
    std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    auto scan = scan_head(bytes, scanned);
    if (scan.state == HeadScan::State::BareLineFeed) {
      co_await send_error(400);
      co_return 0;
    }
    if (scan.state == HeadScan::State::Complete && scan.length <= kMaxHeaderBytes) {
      co_return scan.length;
    }
    if (scan.state == HeadScan::State::Complete || bytes.size() > kMaxHeaderBytes) {
      co_await send_error(431);
      co_return 0;
    }
    error_code ec;
    const std::size_t available = socket_.available(ec);
    const std::size_t n = socket_.read_some(
        buffer_.prepare(std::clamp(available, kHeadReadBytes, kReadAheadBytes)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Only once the socket is drained: a wait sees bytes that come after
      // it began, not those that are already there.
      auto [wait_ec] =
          co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return 0;
      continue;
    }
    if (ec) co_return 0;
    // The head of a later request has begun: it has its own deadline from
    // now on, in place of the idle one.
    if (!first && bytes.empty()) slot_->expect_within(slot_->limits().http1_head);
    buffer_.commit(n);
  }
}

std::shared_ptr<Exchange> Http1Connection::accept_head(
    const http::request_parser<http::buffer_body>& parser) {
  const auto& request = parser.get();
  std::vector<std::string_view> codings;
  int hosts = 0;
  for (const auto& field : request) {
    if (field.name() == http::field::transfer_encoding) {
      codings.emplace_back(field.value().data(), field.value().size());
    }
    if (field.name() == http::field::host) ++hosts;
  }
  // An HTTP/1.0 message has no transfer codings: one that names them is
  // framed in a way the two sides may read differently.
  if (!transfer_coding_is_sound(codings) || (request.version() < 11 && !codings.empty())) {
    return nullptr;
  }
  if (request.version() >= 11 && hosts != 1) return nullptr;
  auto exchange = std::make_shared<Exchange>();
  exchange->head.method = std::string(request.method_string());
  exchange->head.target =
      origin_form(std::string_view(request.target().data(), request.target().size()));
  exchange->head.version = HttpVersion::Http1;
  for (const auto& field : request) {
    exchange->head.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  }
  exchange->chunked = request.version() >= 11;
  // One request per HTTP/1.0 connection: its body, when there is one, ends
  // with the connection.
  exchange->keep_alive = request.keep_alive() && exchange->chunked;
  return exchange;
}

void Http1Connection::close_for(CloseReason reason) {
  if (serving_) {
    // A serving connection keeps its request: when the server needs its
    // place it ends once the response is out, and a deadline that passed
    // meanwhile was met just in time.
    if (reason != CloseReason::Expired) close_after_response_ = true;
    return;
  }
  error_code ignored;
  socket_.close(ignored);
}

runtime::Task<bool> Http1Connection::read_body(http::request_parser<http::buffer_body>& parser,
                                               Exchange& exchange) {
  std::array<char, 16 * 1024> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] =
        co_await http::async_read(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    std::size_t got = chunk.size() - parser.get().body().size;
    {
      std::lock_guard lock(mutex);
      if (!exchange.discard_body) exchange.body.append(chunk.data(), got);
    }
    changed.notify_all();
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
  co_await changed.wait_until(
      mutex, [&] { return (exchange.ended && output_.empty() && !writing_) || exchange.gone; });
  stop_watching_ = true;
  if (watching_) socket_.cancel();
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
  bool abort = false;
  GoneHooks hooks;
  {
    std::lock_guard lock(mutex);
    if (exchange.gone) return;
    exchange.gone = true;
    exchange.discard_body = true;
    abort = exchange.needs_abort_when_gone();
    hooks.swap(exchange.gone_hooks);
  }
  // Outside the lock: aborting can run task code at once.
  if (task_ && abort) task_->abort();
  run_gone_hooks(hooks);
  changed.notify_all();
}

void Http1Connection::flush() {
  if (writing_) return;
  {
    std::lock_guard lock(mutex);
    if (output_.empty()) return;
    writing_buffer_.swap(output_);
    output_.clear();
  }
  writing_ = true;
  asio::async_write(
      socket_, asio::buffer(writing_buffer_),
      asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->writing_ = false;
        self->writing_buffer_.clear();
        if (ec) {
          {
            std::lock_guard lock(self->mutex);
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
    queue_output_locked(status_line(status) + "content-length: 0\r\nconnection: close\r\n\r\n");
  }
  co_await changed.wait_until(mutex,
                              [&] { return (output_.empty() && !writing_) || !socket_.is_open(); });
}

}  // namespace

runtime::Task<void> serve_http1(tcp::socket socket, std::string received,
                                std::shared_ptr<Service> service,
                                std::shared_ptr<ConnectionSlot> slot) {
  auto connection =
      std::make_shared<Http1Connection>(std::move(socket), std::move(service), std::move(slot));
  co_await connection->run(std::move(received));
}

}  // namespace rpc::detail
