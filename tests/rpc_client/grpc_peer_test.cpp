/*
 * Drives an rpc Channel against a GrpcPeer server living in the same process, through unary calls,
 * server streams, lost connections, cancellation, size limits and the typed helpers. Test bodies
 * are coroutine lambdas handed to run(), which blocks the gtest thread until they end, so the
 * peers and ports they capture by reference stay alive across every suspension. Peer methods that
 * may block, such as shutdown and wait_cancelled, go through spawn_blocking to keep the runtime's
 * workers free for the channel. Tests that restart a peer hold its port with a RefusingPort in the
 * meantime.
 */
#include "grpc_peer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rpc/client/channel.hpp"
#include "rpc/client/status_text.hpp"
#include "rpc/client/typed.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace rpc_client_test {
namespace {

using rpc::Channel;
using rpc::StatusCode;
using runtime::Task;

// gtest builds a new fixture object for each test, so no test inherits tasks or threads from the
// runtime of another.
class ChannelWithGrpcPeer : public ::testing::Test {
 protected:
  // The captures of a coroutine lambda stay in the closure object and are not copied into the
  // coroutine frame. Here the closure is the parameter `body`, which lives until block_on returns;
  // keeping just the task would leave its captures dangling.
  template <class Body>
  void run(Body body) {
    runtime_.block_on(body());
  }

  // A failed connect is recorded as a test failure and comes back as null, so callers check the
  // pointer with CO_ASSERT before the first call.
  static Task<std::shared_ptr<Channel>> connect(const std::string& endpoint) {
    // The endpoint is held by reference. A temporary argument lives to the end of the caller's
    // full co_await expression, which covers this use; a task stored and awaited later would
    // outlive it.
    auto channel = co_await Channel::connect(endpoint);
    EXPECT_TRUE(channel) << (channel ? "" : channel.error().cause());
    co_return channel ? *channel : nullptr;
  }

  runtime::Runtime runtime_{4};
};

// A port of 127.0.0.1 that refuses connections: bound, never listening.
// Given a peer's port, it binds beside the peer (SO_REUSEPORT, as grpc++
// binds) and keeps the port once the peer is down, so that no other test's
// server can take it and answer the calls meant to fail.
class RefusingPort {
 public:
  // With port 0 the kernel picks a free port, which is read back below; any other value asks for
  // that very port and throws if it can't be had.
  explicit RefusingPort(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: SO_REUSEPORT has to be set before bind to allow sharing the port, and the
    // chain stops at the first step that fails.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      // The destructor does not run for an object whose constructor throws, so the descriptor is
      // closed here.
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("could not bind port " + std::to_string(port));
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The kernel reports the port in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // The object owns its descriptor. A copy would close the same number a second time, perhaps
  // after it had been given to another socket.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST_F(ChannelWithGrpcPeer, ConnectFailsAtOnceWithTransportErrorWhenNothingListens) {
  RefusingPort refusing;
  run([&]() -> Task<void> {
    // One endpoint is well formed but has nobody listening, the other is no URL at all. Both must
    // give the same short text, with the detail left to cause().
    for (const std::string& endpoint : {refusing.endpoint(), std::string("nonsense")}) {
      auto started = std::chrono::steady_clock::now();
      auto channel = co_await Channel::connect(endpoint);
      CO_ASSERT(!(channel), endpoint);
      EXPECT_EQ(channel.error().text(), "transport error");
      EXPECT_FALSE(channel.error().cause().empty());
      // One attempt, no retry loop: a refusal comes back long before any back-off.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
  });
}

TEST_F(ChannelWithGrpcPeer, UnaryCallGivesTheReply) {
  GrpcPeer peer;
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    EXPECT_TRUE(channel->connected());
    // The empty text checks that a reply without text still counts as a reply.
    for (const std::string text : {"hello", "", "second call on the same channel"}) {
      // The second argument of echo_request asks for that many payload bytes in the reply, so 3
      // comes back as "ppp".
      auto reply = co_await channel->unary(kEcho, encode(echo_request(text, 3)));
      CO_ASSERT(reply, rpc::status_text(reply.error()));
      EXPECT_EQ(decode(*reply).text(), text);
      EXPECT_EQ(decode(*reply).payload(), "ppp");
    }
  });
}

TEST_F(ChannelWithGrpcPeer, ErrorStatusesOfTrailersOnlyRepliesArriveDecoded) {
  GrpcPeer peer;
  struct Case {
    int code;
    std::string message;
  };
  // gRPC percent-encodes the status message on the wire, so a "%" travels as "%25" and a newline
  // as "%0A". The second case fails unless the client undoes this for ASCII and for multi-byte
  // UTF-8; the third has a code with no message.
  const Case cases[] = {
      {5, "no such thing"},
      {3, "quotes \" percent % newline\n and ünïcödé"},
      {13, ""},
      {16, "who are you"},
  };
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    // All cases run over one channel, so an error status must leave the connection fit for the
    // next call.
    for (const auto& c : cases) {
      PeerRequest request;
      request.set_fail_code(c.code);
      request.set_fail_message(c.message);
      auto reply = co_await channel->unary(kEcho, encode(request));
      CO_ASSERT(!(reply));
      EXPECT_EQ(static_cast<int>(reply.error().code), c.code);
      EXPECT_EQ(reply.error().message, c.message);

      // A stream whose service fails before its first item does not open.
      auto stream = co_await channel->server_stream(kCount, encode(request));
      CO_ASSERT(!(stream));
      EXPECT_EQ(static_cast<int>(stream.error().code), c.code);
      EXPECT_EQ(stream.error().message, c.message);
    }
  });
}

TEST_F(ChannelWithGrpcPeer, ServerStreamGivesItsItemsThenEndsCleanlyOrWithAnErrorItem) {
  GrpcPeer peer;
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    // Code 0 lets the service finish with success after its five items. Code 9,
    // FailedPrecondition, makes it fail after them, so the items must still arrive first.
    for (int fail_code : {0, 9}) {
      PeerRequest request;
      request.set_count(5);
      request.set_text("item");
      request.set_fail_code(fail_code);
      request.set_fail_message("stopped early");
      auto stream = co_await channel->server_stream(kCount, encode(request));
      CO_ASSERT(stream, rpc::status_text(stream.error()));
      for (std::uint32_t i = 0; i < 5; ++i) {
        auto item = co_await stream->next();
        // next() answers on two levels: an empty optional is the end of the stream, and an engaged
        // one holds either the message bytes or an error status.
        CO_ASSERT(item && *item);
        EXPECT_EQ(decode(**item).index(), i);
      }
      // A late failure takes a place in the stream as one more item, after index 4, before the end
      // is reported.
      if (fail_code != 0) {
        auto failed = co_await stream->next();
        CO_ASSERT(failed);
        CO_ASSERT(!(*failed));
        EXPECT_EQ(failed->error().code, StatusCode::FailedPrecondition);
        EXPECT_EQ(failed->error().message, "stopped early");
      }
      EXPECT_FALSE(co_await stream->next());
      // The end can be asked for again: a second call gives another empty optional and does not
      // wait for an item that can't come.
      EXPECT_FALSE(co_await stream->next());
    }

    // With no items requested and no failure set, the stream opens and ends at once. That differs
    // from a failure before the first item, where opening itself fails.
    PeerRequest empty;
    auto stream = co_await channel->server_stream(kCount, encode(empty));
    CO_ASSERT(stream);
    EXPECT_FALSE(co_await stream->next());
  });
}

TEST_F(ChannelWithGrpcPeer, ServerGoingAwayMidStreamEndsTheStreamWithAnErrorItem) {
  GrpcPeer peer;
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    PeerRequest request;
    request.set_tag("going");
    auto stream = co_await channel->server_stream(kEndless, encode(request));
    CO_ASSERT(stream);
    // Having one item in hand proves that the stream is running when the server is shut down.
    auto first = co_await stream->next();
    CO_ASSERT(first && *first);

    co_await runtime::spawn_blocking([&] { peer.shutdown(); });
    std::optional<std::expected<std::string, rpc::Status>> item;
    // Items that arrived before the shutdown may still be waiting to be read, so the loop skips
    // any number of them and stops at an error item or at the end.
    do {
      item = co_await stream->next();
    } while (item && *item);
    // An empty optional here would let a caller take a truncated stream for a complete one.
    CO_ASSERT(item, "the stream ended as if it had succeeded");
    EXPECT_NE(item->error().code, StatusCode::Ok);
    EXPECT_FALSE(co_await stream->next());
  });
}

TEST_F(ChannelWithGrpcPeer, NextCallReconnectsAfterTheServiceRestarts) {
  auto peer = std::make_unique<GrpcPeer>();
  std::uint16_t port = peer->port();
  // Bound while the first peer still runs and kept until after run(), this covers the gap between
  // the shutdown and the second peer's bind. It doesn't listen, so it takes no connections from
  // either peer.
  const RefusingPort hold(port);
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer->endpoint());
    CO_ASSERT(channel);
    CO_ASSERT(co_await channel->unary(kEcho, encode(echo_request("before"))));

    co_await runtime::spawn_blocking([&] { peer->shutdown(); });
    // The channel learns of the loss on its own time. A call made sooner could go out on the dying
    // connection and fail, which is not what this test is about.
    EXPECT_TRUE(co_await eventually([&] { return !channel->connected(); }));
    // The right-hand side is built before the old object is destroyed, so the new peer binds the
    // port while the old one, already shut down, still exists.
    peer = std::make_unique<GrpcPeer>(port);

    // Nothing reconnects explicitly: this call has to bring the connection back itself and succeed
    // at the first try.
    auto reply = co_await channel->unary(kEcho, encode(echo_request("after")));
    CO_ASSERT(reply, rpc::status_text(reply.error()));
    EXPECT_EQ(decode(*reply).text(), "after");
    EXPECT_TRUE(channel->connected());
  });
}

TEST_F(ChannelWithGrpcPeer, CallsFailAsNotReadyWhileTheServiceIsGone) {
  auto peer = std::make_unique<GrpcPeer>();
  std::uint16_t port = peer->port();
  const RefusingPort hold(port);
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer->endpoint());
    CO_ASSERT(channel);
    co_await runtime::spawn_blocking([&] { peer->shutdown(); });
    peer.reset();
    EXPECT_TRUE(co_await eventually([&] { return !channel->connected(); }));

    // The second round shows that a failed reconnect leaves the channel reporting the same error
    // again, not a different one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto reply = co_await channel->unary(kEcho, encode(echo_request("x")));
      CO_ASSERT(!(reply));
      EXPECT_EQ(rpc::status_text(reply.error()),
                "status: 'Unknown error', self: \"Service was not ready: transport error\"");
      auto stream = co_await channel->server_stream(kCount, encode(echo_request("x")));
      CO_ASSERT(!(stream));
      // The code is Unknown, not Unavailable, so a caller that looks for a missing service by code
      // alone must know this case.
      EXPECT_EQ(stream.error().code, StatusCode::Unknown);
      EXPECT_EQ(stream.error().message, "Service was not ready: transport error");
    }

    // Each call tries once more, so the channel works again once the service is back.
    peer = std::make_unique<GrpcPeer>(port);
    auto reply = co_await channel->unary(kEcho, encode(echo_request("back")));
    CO_ASSERT(reply, rpc::status_text(reply.error()));
    EXPECT_EQ(decode(*reply).text(), "back");
  });
}

// The channel and tag are taken by value because the spawned task outlives the expression that
// creates it. `items` is a bare pointer, so the counter must outlive the task. A stream that fails
// to open, breaks or ends just stops the counting, and the test notices by the counter standing
// still.
Task<void> read_endless(std::shared_ptr<Channel> channel, std::string tag,
                        std::atomic<int>* items) {
  PeerRequest request;
  request.set_tag(tag);
  auto stream = co_await channel->server_stream(kEndless, encode(request));
  if (!stream) co_return;
  while (auto item = co_await stream->next()) {
    if (!*item) co_return;
    ++*items;
  }
}

TEST_F(ChannelWithGrpcPeer, AbortingATaskResetsOnlyItsOwnStream) {
  GrpcPeer peer;
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    std::atomic<int> items_a{0};
    std::atomic<int> items_b{0};
    auto a = runtime::spawn(read_endless(channel, "a", &items_a));
    auto b = runtime::spawn(read_endless(channel, "b", &items_b));
    // Both streams must be flowing before the abort. A task stopped before it opened its stream
    // would leave the service nothing to see cancelled.
    CO_ASSERT(co_await eventually([&] { return items_a > 0 && items_b > 0; }));

    a.abort();
    auto joined = co_await a.join();
    CO_ASSERT(!(joined));
    EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().text();
    // The join above proves just that the task ended on this side; the peer's own record shows
    // that the reset reached the service.
    auto seen = co_await runtime::spawn_blocking([&] { return peer.wait_cancelled("a"); });
    EXPECT_TRUE(seen && *seen) << "the service never saw the cancellation";

    // With b_before at 12, the wait ends once the counter passes 17, so b has to take at least six
    // more items after the abort of its neighbour.
    int b_before = items_b;
    EXPECT_TRUE(co_await eventually([&] { return items_b > b_before + 5; }));
    EXPECT_FALSE(peer.was_cancelled("b"));
    EXPECT_FALSE(b.is_finished());
    auto reply = co_await channel->unary(kEcho, encode(echo_request("still fine")));
    CO_ASSERT(reply, rpc::status_text(reply.error()));
    EXPECT_EQ(decode(*reply).text(), "still fine");

    // The stream is endless, so b stops when told to. It counts into a local of this coroutine,
    // hence the join before that local goes away.
    b.abort();
    co_await b.join();
  });
}

TEST_F(ChannelWithGrpcPeer, DroppingAStreamResetsIt) {
  GrpcPeer peer;
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    {
      // The end of this block destroys the stream with items still to come. No task is aborted, so
      // the reset has to come from letting go of the stream alone.
      PeerRequest request;
      request.set_tag("dropped");
      auto stream = co_await channel->server_stream(kEndless, encode(request));
      CO_ASSERT(stream);
      CO_ASSERT(co_await stream->next());
    }
    auto seen = co_await runtime::spawn_blocking([&] { return peer.wait_cancelled("dropped"); });
    EXPECT_TRUE(seen && *seen);
    EXPECT_TRUE(co_await channel->unary(kEcho, encode(echo_request("after"))));
  });
}

// Text and payload size both follow from n, so a reply delivered to the wrong caller is caught: n
// = 2 expects "call 2" with 194 bytes, n = 0 an empty payload and n = 299 a payload of 29003
// bytes.
Task<bool> echo_once(std::shared_ptr<Channel> channel, int n) {
  std::string text = "call " + std::to_string(n);
  auto reply = co_await channel->unary(
      kEcho, encode(echo_request(text, static_cast<std::uint32_t>(n * 97))));
  // The check of `reply` comes first because a failed call has no bytes to decode.
  co_return reply&& decode(*reply).text() == text&& decode(*reply).payload().size() ==
      std::size_t(n) * 97;
}

TEST_F(ChannelWithGrpcPeer, ManyConcurrentUnaryCallsShareOneChannel) {
  GrpcPeer peer;
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    std::vector<runtime::JoinHandle<bool>> calls;
    // Every call is spawned before the first is joined, so the calls can overlap on the one
    // connection.
    for (int n = 0; n < 300; ++n) calls.push_back(runtime::spawn(echo_once(channel, n)));
    int good = 0;
    for (auto& call : calls) {
      auto joined = co_await call.join();
      // A task that died and a wrong reply both just go missing from the count, so either makes
      // the total fall short of 300.
      if (joined && *joined) ++good;
    }
    EXPECT_EQ(good, 300);
  });
}

// A reply resumes its caller on the thread that read it: a caller that calls
// again from there, or lets go of the last hold on the channel, must find
// the session free to take it.
TEST_F(ChannelWithGrpcPeer, ACallerResumedByItsReplyCallsAgainAndDropsTheChannelThere) {
  GrpcPeer peer;
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    // The channel is passed as a parameter, which moves into the coroutine frame. A capture would
    // live in the temporary closure, which is gone before the spawned task finishes.
    auto caller = runtime::spawn([](std::shared_ptr<Channel> channel) -> Task<int> {
      int good = 0;
      for (int n = 0; n < 50; ++n) {
        auto reply = co_await channel->unary(kEcho, encode(echo_request("again", 1)));
        if (reply && decode(*reply).text() == "again") ++good;
      }
      // The test's own pointer was moved into this task, so the reset gives up its hold right
      // where the last reply resumed the caller.
      channel.reset();
      co_return good;
    }(std::move(channel)));
    auto good = co_await caller.join();
    CO_ASSERT(good);
    EXPECT_EQ(*good, 50);
  });
}

TEST_F(ChannelWithGrpcPeer, LargeMessagesFlowBothWaysUpToTheLimit) {
  GrpcPeer peer;
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    // A 4 MiB reply message: the payload field's tag and length take 5 bytes.
    constexpr std::uint32_t kLimit = 4 * 1024 * 1024;
    // The 5 bytes are one for the tag and four for the length varint, which needs four from
    // 2097152 up. A payload of 4194299 bytes thus makes a message of exactly 4194304.
    auto reply = co_await channel->unary(kEcho, encode(echo_request("", kLimit - 5)));
    CO_ASSERT(reply, rpc::status_text(reply.error()));
    EXPECT_EQ(reply->size(), kLimit);

    // This makes the request large too, well past HTTP/2's initial window of 65535 bytes, so
    // sending has to pause and go on as the peer grants more.
    std::string big_text(3 * 1024 * 1024, 't');
    auto echoed = co_await channel->unary(kEcho, encode(echo_request(big_text)));
    CO_ASSERT(echoed, rpc::status_text(echoed.error()));
    EXPECT_EQ(decode(*echoed).text(), big_text);

    // One payload byte more makes the message 4194305 bytes, the smallest size that must be
    // refused.
    auto over = co_await channel->unary(kEcho, encode(echo_request("", kLimit - 4)));
    CO_ASSERT(!(over));
    EXPECT_EQ(over.error().code, StatusCode::ResourceExhausted);
    // The refusal ends that one call and leaves the channel usable.
    EXPECT_TRUE(co_await channel->unary(kEcho, encode(echo_request("after"))));

    PeerRequest items;
    items.set_count(3);
    // Three items of 2 MiB pass the 4 MiB limit in total but not singly: the limit holds for each
    // message, not for the whole stream.
    items.set_payload_size(2 * 1024 * 1024);
    auto stream = co_await channel->server_stream(kCount, encode(items));
    CO_ASSERT(stream);
    int count = 0;
    while (auto item = co_await stream->next()) {
      CO_ASSERT(*item, rpc::status_text(item->error()));
      EXPECT_EQ(decode(**item).payload().size(), 2u * 1024 * 1024);
      ++count;
    }
    EXPECT_EQ(count, 3);
  });
}

TEST_F(ChannelWithGrpcPeer, AStreamThatIsNotReadHoldsBackOnlyItself) {
  GrpcPeer peer;
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    // Far more than the windows: the service must wait for the reader.
    constexpr std::uint32_t kItems = 40;
    constexpr std::uint32_t kItemSize = 1024 * 1024;
    PeerRequest items;
    items.set_count(kItems);
    items.set_payload_size(kItemSize);
    auto stream = co_await channel->server_stream(kCount, encode(items));
    CO_ASSERT(stream, rpc::status_text(stream.error()));
    // The first item fits the stream's window; those behind it wait for the reader.
    CO_ASSERT(co_await eventually([&] { return peer.items_written() >= 1; }));

    // If the unread stream could use up the flow-control window of the whole connection, this
    // reply would have no room and the call would hang.
    auto reply = co_await channel->unary(kEcho, encode(echo_request("beside a stalled stream")));
    CO_ASSERT(reply, rpc::status_text(reply.error()));
    EXPECT_EQ(decode(*reply).text(), "beside a stalled stream");
    // A count still below 40 shows that the service was held back, and that the client did not
    // take in all 40 MiB on the reader's behalf.
    EXPECT_LT(peer.items_written(), kItems);

    // Reading makes room again, so the stalled service goes on, and the indexes show that nothing
    // was lost or reordered while it waited.
    std::uint32_t count = 0;
    while (auto item = co_await stream->next()) {
      CO_ASSERT(*item, rpc::status_text(item->error()));
      EXPECT_EQ(decode(**item).index(), count);
      ++count;
    }
    EXPECT_EQ(count, kItems);
  });
}

TEST_F(ChannelWithGrpcPeer, TypedHelpersEncodeAndDecode) {
  GrpcPeer peer;
  // The parser belongs to the caller and reports failure as text. Refusing "bad" gives the test a
  // decode failure on bytes that are valid Protobuf.
  auto parse = [](std::string_view bytes) -> std::expected<PeerReply, std::string> {
    PeerReply reply;
    if (!reply.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
        reply.text() == "bad")
      return std::unexpected(
          std::string("failed to decode Protobuf message: PeerReply.text: refused"));
    return reply;
  };
  run([&]() -> Task<void> {
    auto channel = co_await connect(peer.endpoint());
    CO_ASSERT(channel);
    auto good = co_await rpc::unary_call<PeerReply>(channel, kEcho, echo_request("good"), parse);
    CO_ASSERT(good, rpc::status_text(good.error()));
    EXPECT_EQ(good->text(), "good");
    auto bad = co_await rpc::unary_call<PeerReply>(channel, kEcho, echo_request("bad"), parse);
    CO_ASSERT(!bad);
    // The call itself succeeded at the service; the parser's refusal turns it into an Internal
    // status that carries the parser's text unchanged.
    EXPECT_EQ(bad.error().code, StatusCode::Internal);
    EXPECT_EQ(bad.error().message, "failed to decode Protobuf message: PeerReply.text: refused");

    for (std::string text : {"good", "bad"}) {
      PeerRequest items = echo_request(text);
      items.set_count(2);
      auto stream = co_await rpc::server_stream_call<PeerReply>(channel, kCount, items, parse);
      CO_ASSERT(stream);
      if (text == "good") {
        for (std::uint32_t i = 0; i < 2; ++i) {
          auto item = co_await stream->next();
          CO_ASSERT(item && *item);
          EXPECT_EQ((*item)->index(), i);
        }
      } else {
        // The service was asked for two items, but the first failed decode ends the stream: one
        // error item, then the end, and no second item.
        auto item = co_await stream->next();
        CO_ASSERT(item && !*item);
        EXPECT_EQ(item->error().code, StatusCode::Internal);
      }
      EXPECT_FALSE(co_await stream->next());
    }
  });
}

}  // namespace
}  // namespace rpc_client_test
