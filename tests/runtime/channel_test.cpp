/*
 * Exercises the bounded channel and the broadcast channel on a Runtime. The test bodies run
 * outside the runtime and enter coroutines through block_on. Where something has to wait in the
 * background, a short coroutine spawns it and returns its JoinHandle, so the body can go on and
 * join it later. The non-blocking sends put a queue into a known state, and recv and join then
 * show what came of it.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(Channel, CancelledRecvLosesNoItem) {
  Runtime rt;
  auto [tx, rx] = channel<std::string>(4);
  std::atomic<bool> waiting{false};
  auto receiver = rt.block_on([&]() -> Task<JoinHandle<std::optional<std::string>>> {
    // The spawned task outlives this temporary lambda object, so it gets its pointers as
    // parameters, which are copied into the coroutine frame; captures would dangle. The pointed-to
    // locals live until after the join below.
    co_return spawn([](const Receiver<std::string>* rx,
                       std::atomic<bool>* waiting) -> Task<std::optional<std::string>> {
      waiting->store(true);
      co_return co_await rx->recv();
    }(&rx, &waiting));
  }());
  // The flag is set just before recv, so it proves that the task has started, not that it is
  // already suspended; the abort may land on either side.
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  receiver.abort();
  EXPECT_TRUE(rt.block_on(receiver.join()).error().is_cancelled());

  // Sent only after the aborted task has been joined: if that receiver had left its place in the
  // queue, it could take this item and the recv below would wait forever.
  EXPECT_TRUE(tx.try_send("kept").has_value());
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<std::string>("kept"));
}

TEST(Channel, ClosesWhenEverySenderIsGoneAfterTheQueuedItems) {
  Runtime rt;
  auto [tx, rx] = channel<int>(4);
  std::vector<int> received;
  bool closed = rt.block_on(
      [](Sender<int> tx, const Receiver<int>& rx, std::vector<int>& received) -> Task<bool> {
        // The copy makes two senders of the same channel. The original is moved in by the caller,
        // so no sender stays behind in the test body; one left there would keep the channel open
        // and the receive loop would never end.
        auto copy = tx;
        co_await tx.send(1);
        co_await copy.send(2);
        // The last sender goes while the receiver waits.
        spawn([](Sender<int> a, Sender<int> b) -> Task<void> {
          // The pause lets the receiver drain 1 and 2 and wait on an empty queue. Both senders are
          // parameters of this task, so they go with its frame after 4 is sent.
          co_await sleep(2ms);
          co_await a.send(3);
          co_await b.send(4);
        }(std::move(tx), std::move(copy)));
        while (auto item = co_await rx.recv()) received.push_back(*item);
        // Reached only when recv gives an empty optional, that is, when the channel is closed and
        // its items are used up.
        co_return true;
      }(std::move(tx), rx, received));
  EXPECT_TRUE(closed);
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));
}

// The queue's room grows as items come: items queued across a growth and
// across the wrap of its slots still come out in order, up to the bound.
TEST(Channel, KeepsTheOrderWhileItsRoomGrowsAndWraps) {
  Runtime rt;
  auto [tx, rx] = channel<std::string>(6);
  std::vector<std::string> received;
  auto take = [&, &rx = rx](int count) {
    // The optional is dereferenced unchecked, so count must not exceed the items queued; with tx
    // alive, a recv on an empty queue would wait instead of returning empty.
    for (int i = 0; i < count; ++i) received.push_back(*rt.block_on(rx.recv()));
  };
  int next = 0;
  auto put = [&, &tx = tx](int count) {
    // A failed assertion leaves only this lambda, not the test. The items are numbered across
    // calls, so next is also the total put so far.
    for (int i = 0; i < count; ++i) ASSERT_TRUE(tx.try_send(std::to_string(next++)).has_value());
  };
  put(3);
  take(2);
  put(3);  // wraps within four slots
  put(2);  // grows to eight with the oldest item mid-way
  // Items 0 to 7 were put and two were taken, so 2 to 7 are queued: six, exactly the bound. Room
  // for eight slots must not raise that bound.
  EXPECT_FALSE(tx.try_send("over the bound").has_value());
  take(6);
  put(5);
  take(5);
  std::vector<std::string> expected;
  for (int i = 0; i < next; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(received, expected);
}

TEST(Channel, FullChannelMakesSendWaitAndTrySendFail) {
  Runtime rt;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto full = tx.try_send(2);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::Full);
  // The rejected value comes back in the error, so a failed try_send does not lose it.
  EXPECT_EQ(full.error().value, 2);

  std::atomic<bool> sent{false};
  auto sender = rt.block_on([&]() -> Task<JoinHandle<void>> {
    co_return spawn([](Sender<int> tx, std::atomic<bool>* sent) -> Task<void> {
      auto result = co_await tx.send(3);
      EXPECT_TRUE(result.has_value());
      sent->store(true);
    }(tx, &sent));
  }());
  // Taking 1 frees the only slot. Whether the task already waits in send or gets there later, it
  // can finish from here on.
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(1));
  EXPECT_TRUE(rt.block_on(sender.join()).has_value());
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(3));
}

TEST(Channel, SendFailsWithTheValueOnceTheReceiverIsGone) {
  Runtime rt;
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued").has_value());
  auto waiting_sender = rt.block_on([&]() -> Task<JoinHandle<std::string>> {
    co_return spawn([](Sender<std::string> tx) -> Task<std::string> {
      auto result = co_await tx.send("late");
      co_return result ? std::string() : result.error().value;
    }(tx));
  }());
  { auto gone = std::move(rx); }
  // The queued item still fills the only slot, so the send cannot finish by finding room; only the
  // receiver's end can complete it, and the unsent value comes back.
  EXPECT_EQ(rt.block_on(waiting_sender.join()), std::string("late"));
  auto closed = tx.try_send("after");
  ASSERT_FALSE(closed.has_value());
  // The queue was full when the receiver went, yet the kind is Closed and not Full: waiting for
  // room would be pointless.
  EXPECT_EQ(closed.error().kind, TrySendError<std::string>::Kind::Closed);
}

TEST(Broadcast, LaggingReceiverGetsLaggedThenTheOldestItemHeld) {
  Runtime rt;
  Broadcast<int> channel(2);
  channel.send(0);  // before subscribing: never seen
  auto rx = channel.subscribe();
  for (int i = 1; i <= 5; ++i) channel.send(i);

  auto first = rt.block_on(rx.recv());
  ASSERT_FALSE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<Lagged>(first.error()));
  // Of items 1 to 5 only the newest two, 4 and 5, are held, so 1, 2 and 3 were skipped. Item 0
  // does not count, as it came before the subscription.
  EXPECT_EQ(std::get<Lagged>(first.error()).skipped, 3u);
  EXPECT_EQ(rt.block_on(rx.recv()), (std::expected<int, RecvError>(4)));
  EXPECT_EQ(rt.block_on(rx.recv()), (std::expected<int, RecvError>(5)));
}

TEST(Broadcast, EveryReceiverSeesLaterItemsThenClosed) {
  Runtime rt;
  // Held in an optional so that the channel object can be destroyed midway while a separate sender
  // lives on.
  std::optional<Broadcast<std::string>> channel(std::in_place, 8);
  auto first = channel->subscribe();
  auto second = channel->subscribe();
  auto sender = channel->sender();
  auto waiting = rt.block_on([&]() -> Task<JoinHandle<std::vector<std::string>>> {
    co_return spawn([](Broadcast<std::string>::Receiver rx) -> Task<std::vector<std::string>> {
      std::vector<std::string> seen;
      for (;;) {
        auto item = co_await rx.recv();
        if (!item) {
          EXPECT_TRUE(std::holds_alternative<Closed>(item.error()));
          co_return seen;
        }
        seen.push_back(*item);
      }
    }(std::move(second)));
  }());
  // The return value counts the receivers: first, and second, which still counts after moving into
  // the task.
  EXPECT_EQ(sender.send("a"), 2u);
  channel->send("b");
  channel.reset();
  // The remaining sender keeps the broadcast open even though the channel object is gone.
  EXPECT_FALSE(waiting.is_finished());
  { auto last = std::move(sender); }
  EXPECT_EQ(rt.block_on(waiting.join()), (std::vector<std::string>{"a", "b"}));
  // This receiver read nothing until now. Both items fit in the eight held, so it gets them
  // without a lag, and Closed comes only after them.
  EXPECT_EQ(rt.block_on(first.recv()), (std::expected<std::string, RecvError>("a")));
  EXPECT_EQ(rt.block_on(first.recv()), (std::expected<std::string, RecvError>("b")));
  auto end = rt.block_on(first.recv());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(std::holds_alternative<Closed>(end.error()));
}

}  // namespace
}  // namespace runtime
