/*
 * Speaks HTTP/2 over a loopback socket, with nghttp2 doing the framing and this code moving the
 * bytes. Outgoing frames are queued in the session and written by `send_pending`; incoming bytes
 * are fed to the session by `pump_until`, whose callbacks fill in one exchange per stream. There
 * is no background thread, so nothing is received unless the test is pumping. Exchanges stay in
 * the map after their stream closes, so they can be inspected later.
 */
#include "h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace rpc_test {

namespace {

// Gives the first match when a name repeats. The comparison is exact, so names must be given in
// lower case, as HTTP/2 carries them.
std::optional<std::string> find(const rpc::Headers& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> H2Exchange::header(std::string_view name) const {
  return find(headers, name);
}
std::optional<std::string> H2Exchange::trailer(std::string_view name) const {
  return find(trailers, name);
}

H2Client::H2Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks,
      [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
         void* user) -> int {
        auto* self = static_cast<H2Client*>(user);
        auto& ex = self->streams_[frame->hd.stream_id];
        // The first response head has a category of its own, so it goes to `headers`; a later
        // block goes to `trailers`. A reply made of a single header block that also ends the
        // stream therefore has its grpc-status in `headers`, and `trailer` finds nothing.
        auto& fields = frame->headers.cat == NGHTTP2_HCAT_HEADERS && !ex.headers.empty()
                           ? ex.trailers
                           : ex.headers;
        fields.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks,
      [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
         void* user) -> int {
        static_cast<H2Client*>(user)->streams_[id].body.append(reinterpret_cast<const char*>(data),
                                                               len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks,
      [](nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) -> int {
        auto& ex = static_cast<H2Client*>(user)->streams_[id];
        ex.closed = true;
        ex.error_code = error_code;
        return 0;
      });
  // The session copies the callbacks, so they can be deleted at once. It keeps `this` as user
  // data, so the client must stay at the same address.
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  // SETTINGS has to be the first frame after the client preface, which nghttp2 writes by itself,
  // so it is queued before anything else.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  // A large window, so replies are never held back by this client.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
  send_pending();
}

H2Client::~H2Client() {
  // Deleting the session sends nothing: the server sees the socket close without a GOAWAY.
  nghttp2_session_del(session_);
  ::close(fd_);
}

rpc::Headers grpc_headers(std::string_view path, const rpc::Headers& extra,
                          std::string_view content_type) {
  rpc::Headers headers = {{":method", "POST"},
                          {":scheme", "http"},
                          {":path", std::string(path)},
                          {":authority", "localhost"},
                          {"content-type", std::string(content_type)},
                          {"te", "trailers"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

ssize_t H2Client::read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                            void* user) {
  auto& body = static_cast<H2Client*>(user)->bodies_[id];
  // Copies what fits and moves the offset. A 10-byte body read 4 bytes at a time gives 4, 4 and 2,
  // with EOF on the last. An empty body with `end` set gives 0 bytes and EOF, which still ends the
  // request.
  std::size_t n = std::min(length, body.bytes.size() - body.offset);
  std::memcpy(buf, body.bytes.data() + body.offset, n);
  body.offset += n;
  if (body.offset == body.bytes.size()) {
    if (body.end) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      // Everything is sent but the request stays open. Deferring stops nghttp2 from asking again;
      // a plain 0 would have it produce empty DATA frames.
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

std::int32_t H2Client::request(const rpc::Headers& headers, std::string body, bool end) {
  std::vector<nghttp2_nv> nv;
  for (const auto& [n, v] : headers) {
    // nghttp2 copies names and values during the submit, so pointers into `headers` suffice. The
    // casts only satisfy its non-const types.
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &provider, nullptr);
  // The id is known only after the submit, and `read_body` runs only while frames are being sent,
  // so the body must be stored between the submit and `send_pending`.
  bodies_[id] = Body{std::move(body), 0, end};
  streams_[id];
  send_pending();
  return id;
}

void H2Client::reset(std::int32_t stream_id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  send_pending();
}

void H2Client::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would kill the test. The error is dropped here; `pump_until` notices the close when it
    // reads.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void H2Client::send_pending() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return;
    // The bytes belong to the session and are valid only until the next `mem_send`, so they are
    // written out first.
    send_raw(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
  }
}

bool H2Client::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::vector<char> buf(64 * 1024);
  while (!done() && !eof_ && std::chrono::steady_clock::now() < until) {
    send_pending();
    pollfd p{fd_, POLLIN, 0};
    // The short poll lets `done` be checked again about every 10 ms even when no bytes arrive, so
    // it may also depend on state outside this connection.
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()),
                                 static_cast<std::size_t>(n)) < 0) {
      // Bytes that nghttp2 rejects count as the end of the connection too. After that, later calls
      // return `done()` without reading.
      eof_ = true;
      break;
    }
    // Sends what the input called for, such as SETTINGS acknowledgements and window updates.
    send_pending();
  }
  return done();
}

}  // namespace rpc_test
