/*
 * Answers each HTTP/2 request with one scripted reply, including endings a regular gRPC server
 * would not produce on demand. A single thread accepts connections and serves them one after
 * another. For each it passes received bytes to an nghttp2 session, whose callbacks queue the
 * reply, and then writes out what the session has pending. Waits are cut into 20 ms slices so that
 * the destructor's stop flag is noticed soon.
 */
#include "raw_http2_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace rpc_client_test {

namespace {

// Handed to the nghttp2 callbacks as their user pointer. It must stay in place as long as the
// session does.
struct Connection {
  const RawReply* reply = nullptr;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::size_t> sent;  // body bytes sent, per stream
  bool close_after_flush = false;
};

// The entries point into the given strings without copying, so the headers must outlive the
// result. With NGHTTP2_NV_FLAG_NONE, nghttp2 makes its own copies on submission.
std::vector<nghttp2_nv> to_nv(const Headers& headers) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : headers)
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  return nva;
}

ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                  std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto* c = static_cast<Connection*>(user);
  const RawReply& reply = *c->reply;
  // The first call for a stream creates its offset as 0, so streams on one connection progress
  // independently.
  std::size_t& sent = c->sent[stream_id];
  std::size_t size = std::min(length, reply.body.size() - sent);
  std::memcpy(buf, reply.body.data() + sent, size);
  sent += size;
  // Without the EOF flag nghttp2 asks again: a body of 20000 bytes read in pieces of 16384 gives
  // 16384, then 3616 together with the ending.
  if (sent < reply.body.size()) return static_cast<ssize_t>(size);
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  // EOF alone puts END_STREAM on the last DATA frame. The other endings add NO_END_STREAM, so that
  // trailers, a reset or a cut connection can follow the body instead.
  switch (reply.ending) {
    case RawReply::Ending::DataEndsStream:
      break;
    case RawReply::Ending::Trailers: {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nva = to_nv(reply.trailers);
      nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
      break;
    }
    case RawReply::Ending::Reset:
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, reply.reset_code);
      break;
    case RawReply::Ending::CloseConnection:
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      // Only sets a mark; serve_connection() closes after the pending output has been sent.
      c->close_after_flush = true;
      break;
  }
  return static_cast<ssize_t>(size);
}

void respond(Connection& c, std::int32_t stream_id) {
  auto nva = to_nv(c.reply->headers);
  if (c.reply->trailers_only) {
    // Without a data provider the HEADERS frame itself ends the stream.
    nghttp2_submit_response(c.session, stream_id, nva.data(), nva.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &read_body;
  nghttp2_submit_response(c.session, stream_id, nva.data(), nva.size(), &provider);
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // A request ends on its HEADERS when it has no body, otherwise on its last DATA frame; the reply
  // waits for that.
  bool request_done = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  if (request_done) respond(*static_cast<Connection*>(user), frame->hd.stream_id);
  return 0;
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The message "abc" with flags 0 becomes the bytes 00 00 00 00 03 followed by the text.
std::string grpc_frame(const std::string& message, std::uint8_t flags) {
  auto size = static_cast<std::uint32_t>(message.size());
  std::string frame{static_cast<char>(flags), static_cast<char>(size >> 24),
                    static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
  return frame + message;
}

RawHttp2Server::RawHttp2Server(RawReply reply) : reply_(std::move(reply)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the raw HTTP/2 server could not listen");
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener at once.
  thread_ = std::thread([this] { serve(); });
}

RawHttp2Server::~RawHttp2Server() {
  // The flag is set before the join, or serve() would keep looping; the listener is closed once
  // its thread is gone.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void RawHttp2Server::serve() {
  while (!stopping_) {
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, 20) <= 0) continue;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
}

void RawHttp2Server::serve_connection(int fd) {
  Connection c;
  c.reply = &reply_;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_server_new(&c.session, callbacks, &c);
  // The session keeps its own copy of the callbacks.
  nghttp2_session_callbacks_del(callbacks);
  // HTTP/2 requires SETTINGS as the server's first frame; an empty one keeps the defaults.
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::uint8_t buffer[16384];
  bool open = true;
  while (open && !stopping_) {
    const std::uint8_t* data = nullptr;
    ssize_t size = 0;
    // Each turn sends before it reads, so the SETTINGS go out first and replies queued by the last
    // input follow without waiting for more.
    while ((size = nghttp2_session_mem_send(c.session, &data)) > 0)
      if (!send_all(fd, data, static_cast<std::size_t>(size))) open = false;
    if (c.close_after_flush) {
      // A half-close and a drain, so that the client reads all that was sent
      // before it sees the end: closing with unread input would reset it.
      ::shutdown(fd, SHUT_WR);
      pollfd drain{fd, POLLIN, 0};
      while (!stopping_ && ::poll(&drain, 1, 20) >= 0)
        if ((drain.revents & POLLIN) && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      break;
    }
    if (size < 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 20) <= 0) continue;
    auto received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received <= 0 ||
        nghttp2_session_mem_recv(c.session, buffer, static_cast<std::size_t>(received)) < 0)
      open = false;
  }
  nghttp2_session_del(c.session);
}

}  // namespace rpc_client_test
