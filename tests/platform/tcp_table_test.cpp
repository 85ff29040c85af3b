#include "platform/tcp_table.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/support.hpp"

namespace {

using platform::IpFamily;
using platform::TcpRow;
using platform::TcpRows;
using Socket = test_support::LoopbackSocket;

std::vector<TcpRow> rows_on(IpFamily family, TcpRows rows, std::uint16_t port) {
  auto table = platform::tcp_table(family, rows, port);
  // The message is built only on failure, when the result holds an error to read. The test goes on
  // with an empty list, so the caller's comparison fails too.
  EXPECT_TRUE(table) << table.error().text();
  return table ? *table : std::vector<TcpRow>{};
}

// The same rows picked out of the whole table.
std::vector<TcpRow> rows_of_whole_table(IpFamily family, TcpRows rows, std::uint16_t port) {
  auto table = platform::tcp_table(family, rows);
  EXPECT_TRUE(table) << table.error().text();
  std::vector<TcpRow> found;
  if (table) {
    // Matches the local port only, so the client's end of a connection, which has this port as its
    // remote one, is left out.
    std::copy_if(table->begin(), table->end(), std::back_inserter(found),
                 [port](const TcpRow& row) { return row.local_port == port; });
  }
  return found;
}

class TcpTable : public testing::TestWithParam<IpFamily> {};

TEST_P(TcpTable, ListsOurListenerAndOurConnectionsWithOurPid) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  Socket listener(GetParam());
  std::uint16_t port = listener.listen();
  ASSERT_NE(port, 0);

  EXPECT_EQ(rows_on(GetParam(), TcpRows::Listeners, port),
            (std::vector<TcpRow>{{port, self, true}}));

  Socket client(GetParam());
  ASSERT_TRUE(client.connect_to(port));
  int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);

  // The listener alone among the listeners; the accepted end too among all rows.
  EXPECT_EQ(rows_on(GetParam(), TcpRows::Listeners, port),
            (std::vector<TcpRow>{{port, self, true}}));
  auto all = rows_on(GetParam(), TcpRows::All, port);
  // Two, not three: the client's end has a local port of its own.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_NE(std::find(all.begin(), all.end(), TcpRow{port, self, true}), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), TcpRow{port, self, false}), all.end());
  // Comparing vectors includes their order, so asking for one port must give rows in the same
  // order as filtering the full table.
  EXPECT_EQ(rows_of_whole_table(GetParam(), TcpRows::All, port), all);
  EXPECT_EQ(rows_of_whole_table(GetParam(), TcpRows::Listeners, port),
            (std::vector<TcpRow>{{port, self, true}}));
  ::close(accepted);
}

TEST_P(TcpTable, AClosedConnectionLingersWithoutAnOwner) {
  Socket listener(GetParam());
  std::uint16_t port = listener.listen();
  ASSERT_NE(port, 0);
  auto client = std::make_unique<Socket>(GetParam());
  ASSERT_TRUE(client->connect_to(port));
  int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // The end on `port` closes first, so it is the one left in TIME_WAIT.
  ::close(accepted);
  client.reset();
  ASSERT_TRUE(test_support::eventually([&] {
    auto all = rows_on(GetParam(), TcpRows::All, port);
    return std::find(all.begin(), all.end(), TcpRow{port, 0, false}) != all.end();
  }));
}

INSTANTIATE_TEST_SUITE_P(Families, TcpTable, testing::Values(IpFamily::V4, IpFamily::V6),
                         [](const auto& info) { return info.param == IpFamily::V4 ? "V4" : "V6"; });

TEST(TcpTableRows, SocketHeldByTwoProcessesHasARowForEach) {
  Socket listener(IpFamily::V4);
  std::uint16_t port = listener.listen();
  ASSERT_NE(port, 0);
  // Keeps the child alive while the table is read. No byte is ever sent: closing the last write
  // end makes the child's read return 0, which is why the child first closes its own copy.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte;
    (void)!::read(go[0], &byte, 1);
    ::_exit(0);
  }
  // The fork has given the child a copy of the listening descriptor. Close-on-exec does not
  // matter, because the child never calls exec.
  auto rows = rows_on(IpFamily::V4, TcpRows::Listeners, port);
  ::close(go[1]);
  ::waitpid(child, nullptr, 0);
  ::close(go[0]);
  auto self = static_cast<std::uint32_t>(::getpid());
  auto other = static_cast<std::uint32_t>(child);
  // Rows for one port come in ascending pid order. A child's pid can be the lower one once
  // numbering has wrapped around, so the order is worked out here.
  std::vector<TcpRow> expected{{port, std::min(self, other), true},
                               {port, std::max(self, other), true}};
  EXPECT_EQ(rows, expected);
}

}  // namespace
