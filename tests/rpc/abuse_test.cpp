// Clients that try to wear the server down: floods of HTTP/2 frames, header
// lists that decompress to far more than was sent, and crowds of connections
// that send nothing or dribble a request. The server must cut the floods off,
// keep serving others, and give back what the crowd took once it is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "echo.pb.h"
#include "h2_client.hpp"
#include "http1_client.hpp"
#include "raw_peer.hpp"
#include "rpc/grpc_replies.hpp"
#include "server_fixture.hpp"
#include "ui_client.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; gcc ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace rpc_test {
namespace {

using namespace std::chrono_literals;

// The server answers a plain unary call on a connection of its own.
void expect_served(std::uint16_t port) {
  H2Client client(port);
  auto id = client.request(grpc_headers("/rpc_test.Echo/Unary"), echo_body());
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_EQ(client.exchange(id).trailer("grpc-status"), "0");
}

TEST(Http2Abuse, RapidResetIsCutOffWithGoaway) {
  TestServer server;
  RawHttp2Client attacker(server.port());
  // Streams opened and reset at once, as fast as the socket takes them.
  bool cut_off = false;
  for (std::uint32_t stream = 1; stream < 2 * 20000; stream += 2) {
    std::string burst = frame(kHeaders, kEndHeaders, stream,
                              attacker.header_block(grpc_headers("/rpc_test.Echo/Unary"))) +
                        frame(kRstStream, 0, stream, u32(NGHTTP2_CANCEL));
    if (!attacker.send(burst)) {
      cut_off = true;
      break;
    }
  }
  auto goaway = attacker.read_goaway();
  EXPECT_TRUE(cut_off || goaway.has_value());
  ASSERT_TRUE(goaway.has_value());
  EXPECT_NE(goaway->payload.substr(4), u32(NGHTTP2_NO_ERROR));
  expect_served(server.port());
}

TEST(Http2Abuse, ContinuationFloodIsCutOff) {
  TestServer server;
  RawHttp2Client attacker(server.port());
  bool sent_all = attacker.send(
      frame(kHeaders, 0, 1, attacker.header_block(grpc_headers("/rpc_test.Echo/Unary"))));
  // A header block that never ends, one small field per CONTINUATION frame.
  for (int i = 0; sent_all && i < 100000; ++i)
    sent_all = attacker.send(frame(kContinuation, 0, 1, attacker.header_block({{"x-more", "1"}})));
  auto goaway = attacker.read_goaway();
  ASSERT_TRUE(goaway.has_value() || attacker.closed());
  if (goaway) {
    EXPECT_NE(goaway->payload.substr(4), u32(NGHTTP2_NO_ERROR));
  }
  expect_served(server.port());
}

TEST(Http2Abuse, SettingsFloodFromAClientThatDoesNotReadIsCutOff) {
  TestServer server;
  // A client that never reads the acknowledgements the server owes it.
  RawHttp2Client attacker(server.port(), 4096);
  std::string settings = frame(kSettings, 0, 0, std::string("\x00\x03\x00\x00\x00\x64", 6));
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += settings;
  bool cut_off = false;
  for (int i = 0; i < 2000 && !cut_off; ++i) cut_off = !attacker.send(batch);
  EXPECT_TRUE(cut_off) << "2,000,000 SETTINGS frames were taken";
  expect_served(server.port());
}

// Index 62 is the newest entry of the table: the field a bomb added.
std::string hpack_references(int references) {
  return std::string(static_cast<std::size_t>(references), static_cast<char>(0x80 | 62));
}

// A header block that puts one 4,000-byte field into the compression table,
// then refers to it `references` times: one byte on the wire for 4,000 of
// header list each time.
std::string hpack_bomb(int references) {
  std::string block = plain_block(grpc_headers("/rpc_test.Echo/Unary"));
  std::string big(4000, 'b');
  block += '\x40';
  block += static_cast<char>(6);
  block += "x-bomb";
  block += '\x7F';  // a length of 127 or more: 127 + the rest, seven bits a byte
  std::size_t rest = big.size() - 127;
  while (rest >= 0x80) {
    block += static_cast<char>((rest & 0x7F) | 0x80);
    rest >>= 7;
  }
  block += static_cast<char>(rest);
  block += big;
  return block + hpack_references(references);
}

// `block` on `stream` as HEADERS and CONTINUATION frames, then a request body.
std::string request_frames(std::uint32_t stream, std::string_view block) {
  std::string wire;
  for (std::size_t at = 0; at < block.size(); at += 16000) {
    bool first = at == 0;
    bool last = at + 16000 >= block.size();
    wire += frame(first ? kHeaders : kContinuation, last ? kEndHeaders : 0, stream,
                  block.substr(at, 16000));
  }
  return wire + frame(kData, kEndStream, stream, echo_body());
}

TEST(Http2Abuse, HpackBombGets431AndTheConnectionLives) {
  TestServer server;
  RawHttp2Client attacker(server.port());
  // 4 MB of header list from a few kilobytes on the wire, and past the limit
  // a field that HTTP/2 forbids: the refusal comes from the limit, so the
  // fields after it were never looked at.
  std::string block = hpack_bomb(1000) + plain_block({{"X-Upper-Case", "forbidden"}});
  ASSERT_TRUE(attacker.send(request_frames(1, block)));
  EXPECT_EQ(attacker.read_status(1), "431");
  // The same connection still serves a call that keeps to the limit.
  ASSERT_TRUE(attacker.send(
      frame(kHeaders, kEndHeaders, 3, plain_block(grpc_headers("/rpc_test.Echo/Unary"))) +
      frame(kData, kEndStream, 3, echo_body())));
  EXPECT_EQ(attacker.read_status(3), "200");
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(Http2Abuse, ConnectionsThatKeepSendingHpackBombsAreClosedWithEnhanceYourCalm) {
  TestServer server;
  UiClient ui(server.address());
  ASSERT_TRUE(ui.open_stream());
  Latencies on_channel;
  Latencies fresh;
  constexpr int kAttackers = 4;
  constexpr int kRounds = 10;
  const double cpu_before = cpu_seconds();
  int refused = 0;
  int calmed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<RawHttp2Client>> attackers;
    for (int i = 0; i < kAttackers; ++i) {
      attackers.push_back(std::make_unique<RawHttp2Client>(server.port()));
      // 16 MB of header list a block, one block after the other.
      std::string wire = request_frames(1, hpack_bomb(4000));
      for (std::uint32_t stream = 3; stream <= 7; stream += 2)
        wire += request_frames(stream, hpack_references(4000));
      attackers.back()->send(wire);
    }
    ui.call_on_channel(on_channel);
    ui.call_fresh(fresh);
    for (auto& attacker : attackers) {
      refused += attacker->read_status(1) == "431";
      calmed += attacker->goaway_code() == NGHTTP2_ENHANCE_YOUR_CALM;
    }
  }
  const double cpu = cpu_seconds() - cpu_before;
  // One refusal each, then the connection is closed.
  EXPECT_EQ(refused, kAttackers * kRounds);
  EXPECT_EQ(calmed, kAttackers * kRounds);
  EXPECT_EQ(on_channel.failures() + fresh.failures(), 0);
  EXPECT_EQ(server.probe().saw_client_gone, 0);
  ::testing::Test::RecordProperty("ui_on_channel", on_channel.summary());
  ::testing::Test::RecordProperty("ui_fresh", fresh.summary());
  ::testing::Test::RecordProperty("process_cpu_seconds_during_the_attack", std::to_string(cpu));
}

TEST(Http2Abuse, HeadersOnAClosedOrLowerStreamEndTheConnection) {
  TestServer server;
  auto request = [](RawHttp2Client& client, std::uint32_t stream, bool end = true) {
    return client.send(
        frame(kHeaders, kEndHeaders, stream, plain_block(grpc_headers("/rpc_test.Echo/Unary"))) +
        frame(kData, end ? kEndStream : 0, stream, echo_body()));
  };
  auto served_to_the_end = [](RawHttp2Client& client, std::uint32_t stream) {
    return client
        .read_until([&](const Frame& f) {
          return f.type == kHeaders && f.stream == stream && (f.flags & kEndStream);
        })
        .has_value();
  };
  struct Case {
    const char* name;
    std::function<bool(RawHttp2Client&)> misstep;
  } cases[] = {
      {"a stream that has closed",
       [&](RawHttp2Client& c) {
         return request(c, 1) && served_to_the_end(c, 1) && request(c, 1);
       }},
      {"an id below one opened before",
       [&](RawHttp2Client& c) { return request(c, 5) && request(c, 3); }},
      {"an id the server would use", [&](RawHttp2Client& c) { return request(c, 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttp2Client client(server.port());
    c.misstep(client);
    EXPECT_EQ(client.goaway_code(), NGHTTP2_PROTOCOL_ERROR);
  }

  // Trailers the client sent before it saw the server's reset are only late.
  RawHttp2Client late(server.port());
  ASSERT_TRUE(late.send(
      frame(kHeaders, kEndHeaders, 1, plain_block(grpc_headers("/nowhere.Service/Call"))) +
      frame(kData, 0, 1, echo_body())));
  ASSERT_TRUE(
      late.read_until([](const Frame& f) { return f.type == kRstStream && f.stream == 1; }));
  ASSERT_TRUE(
      late.send(frame(kHeaders, kEndHeaders | kEndStream, 1, plain_block({{"grpc-status", "0"}}))));
  ASSERT_TRUE(request(late, 3));
  EXPECT_EQ(late.read_status(3), "200");
}

TEST(Http2Abuse, RunOfEmptyDataFramesIsCutOff) {
  TestServer server;
  const std::string head =
      frame(kHeaders, kEndHeaders, 1, plain_block(grpc_headers("/rpc_test.Echo/Unary")));
  std::string empties;
  for (int i = 0; i < 16; ++i) empties += frame(kData, 0, 1, "");

  // The body in two pieces, with runs of empty frames around them, as a
  // client that flushes empty writes might send: served.
  const std::string body = echo_body();
  RawHttp2Client careless(server.port());
  ASSERT_TRUE(careless.send(head + empties + frame(kData, 0, 1, body.substr(0, 2)) + empties +
                            frame(kData, 0, 1, body.substr(2)) + empties +
                            frame(kData, kEndStream, 1, "")));
  EXPECT_EQ(careless.read_status(1), "200");

  RawHttp2Client flood(server.port());
  std::string endless = head;
  for (int i = 0; i < 1000; ++i) endless += frame(kData, 0, 1, "");
  flood.send(endless);
  EXPECT_EQ(flood.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
  expect_served(server.port());
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The crowds stay within the bound on open connections: the client that came
// before them, one that comes while they are there and the next after them
// are all served.
TEST(ConnectionAbuse, ServesBesideIdleAndSlowlorisCrowdsAndGivesBackWhatTheyTook) {
  TestServer server;
  H2Client regular(server.port());
  auto first = regular.request(grpc_headers("/rpc_test.Echo/Unary"), echo_body());
  ASSERT_TRUE(regular.wait_closed(first));
  const std::size_t fds_before = open_descriptors();
  const std::size_t heap_before = heap_in_use();

  std::vector<int> idle;
  std::vector<int> slow;
  for (int i = 0; i < 2000; ++i)
    if (int fd = connect_to(server.port()); fd >= 0) idle.push_back(fd);
  for (int i = 0; i < 1000; ++i) {
    if (int fd = connect_to(server.port()); fd >= 0) {
      send_some(fd, "POST /rpc_test.Echo/Unary HTTP/1.1\r\nHost: localhost\r\n");
      slow.push_back(fd);
    }
  }
  // A client that comes while the crowds are there is served too.
  expect_served(server.port());
  for (int round = 0; round < 5; ++round) {
    for (int fd : slow) send_some(fd, "x-slow: " + std::to_string(round) + "\r\n");
    auto id = regular.request(grpc_headers("/rpc_test.Echo/Unary"), echo_body());
    ASSERT_TRUE(regular.wait_closed(id));
    EXPECT_EQ(regular.exchange(id).trailer("grpc-status"), "0");
  }

  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  expect_served(server.port());
  // What the crowd held is given back: its sockets at once, its memory to
  // within what allocator caches keep (about 1 MiB here; the crowd held
  // over 12).
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds_before + 4; }))
      << open_descriptors() << " descriptors open, " << fds_before << " before";
  EXPECT_TRUE(eventually([&] { return heap_in_use() <= heap_before + 2 * 1024 * 1024; }))
      << heap_in_use() << " heap bytes in use, " << heap_before << " before";
}

// The five crowds that used to hold a server's every place: connections that
// send nothing, an HTTP/1.1 head a few bytes at a time, the HTTP/2 preface
// alone or a part of it, and the preface with settings and nothing after.
// Twice the bound of them leave room for the user interface, and its
// monitoring stream stays open.
TEST(ConnectionAbuse, CrowdsAtTheBoundLeaveRoomForTheUserInterface) {
  constexpr std::size_t kBound = 500;
  TestServer server({.max_connections = kBound});
  UiClient ui(server.address());
  ASSERT_TRUE(ui.open_stream());
  const std::string kinds[] = {"", "POST /rpc_test.Echo/Unary HTTP/1.1\r\nHost: x\r\n",
                               std::string(kPreface), std::string(kPreface.substr(0, 10)),
                               std::string(kPreface) + frame(kSettings, 0, 0, "")};
  std::vector<int> crowd;
  Latencies on_channel;
  Latencies fresh;
  for (std::size_t i = 0; i < 2 * kBound; ++i) {
    if (int fd = connect_to(server.port()); fd >= 0) {
      send_some(fd, kinds[i % std::size(kinds)]);
      crowd.push_back(fd);
    }
    if (i % 50 == 49) {
      ui.call_on_channel(on_channel);
      ui.call_fresh(fresh);
    }
  }
  for (int fd : crowd) send_some(fd, "x");
  for (int i = 0; i < 10; ++i) {
    ui.call_on_channel(on_channel);
    ui.call_fresh(fresh);
  }
  EXPECT_EQ(on_channel.failures(), 0);
  EXPECT_EQ(fresh.failures(), 0);
  EXPECT_EQ(server.probe().saw_client_gone, 0);
  std::size_t held = 0;
  for (int fd : crowd) held += !server_closed(fd);
  EXPECT_LE(held, kBound);
  ::testing::Test::RecordProperty("ui_on_channel", on_channel.summary());
  ::testing::Test::RecordProperty("ui_fresh", fresh.summary());
  for (int fd : crowd) ::close(fd);
}

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(ConnectionAbuse, SlowHttp1CrowdHandsItsMemoryBackOnClose) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  TestServer server;
  Http1Client ui(server.port());
  ASSERT_EQ(
      ui.exchange(post("/rpc_test.Echo/Unary", "application/grpc-web", echo_body())).result_int(),
      200);
  const std::size_t before = resident_bytes();
  // Heads of 8 KiB that never end, which the server holds until they do.
  const std::string head =
      "POST /rpc_test.Echo/Unary HTTP/1.1\r\nHost: x\r\nx-pad: " + std::string(8192, 'p') + "\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 2000; ++i) {
    if (int fd = connect_to(server.port()); fd >= 0) {
      send_some(fd, head);
      slow.push_back(fd);
    }
  }
  // Served beside them, which also tells that they have been read.
  ASSERT_EQ(
      ui.exchange(post("/rpc_test.Echo/Unary", "application/grpc-web", echo_body())).result_int(),
      200);
  const std::size_t held = resident_bytes();
  ASSERT_GT(held, before + 8 * 1024 * 1024) << "the crowd took less memory than it should";
  for (int fd : slow) ::close(fd);
  // Most of it: what stays is spread over pages that live objects share
  // (about a quarter here; without the hand-back all of it stayed).
  EXPECT_TRUE(eventually([&] { return resident_bytes() < before + (held - before) / 2; }))
      << resident_bytes() << " bytes resident, " << before << " before, " << held << " held";
}

}  // namespace
}  // namespace rpc_test
