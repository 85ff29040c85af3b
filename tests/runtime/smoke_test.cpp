/*
 * Runs one coroutine through locks, spawned tasks, a channel, a broadcast, blocking work and
 * select, and adds up what each yields, so that a wrong value from one of them changes the sum.
 */
#include <gtest/gtest.h>

#include "runtime/blocking.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/fatal.hpp"
#include "runtime/quote.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

using namespace runtime;

TEST(Smoke, Everything) {
  Runtime rt;
  int v = rt.block_on([]() -> Task<int> {
    RwLock<int> lock(1);
    { auto g = co_await lock.write(); *g = 2; }
    auto h = spawn([]() -> Task<int> { co_await sleep(std::chrono::milliseconds(1)); co_return 5; }());
    auto r = co_await h.join();
    auto [tx, rx] = channel<int>(2);
    co_await tx.send(3);
    auto got = co_await rx.recv();
    Broadcast<int> b(4);
    auto sub = b.subscribe();
    b.send(9);
    auto bv = co_await sub.recv();
    auto bl = co_await spawn_blocking([] { return 7; });
    // The second task needs no wait while the sleep takes five seconds, so the result is read at
    // index 1.
    auto s = co_await select_random(sleep(std::chrono::seconds(5)), []() -> Task<int> { co_return 1; }());
    // The write guard ended with its block above; were it still held, this read would wait
    // forever.
    co_return *co_await lock.read() + *r + *got + *bv + *bl + std::get<1>(s);
  }());
  EXPECT_EQ(v, 2 + 5 + 3 + 9 + 7 + 1);
}
