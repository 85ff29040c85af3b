/*
 * Checks that the wait for Ctrl-C takes over SIGINT for just as long as it lasts, whether it ends
 * by the signal or by losing a select. The signal's action belongs to the whole process, so the
 * tests can watch it from outside the wait.
 */
#include "platform/ctrl_c.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace {

using namespace std::chrono_literals;

bool sigint_has_default_action() {
  struct sigaction current {};
  ::sigaction(SIGINT, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

// Nothing tells when a handler is installed: polled.
runtime::Task<void> until_sigint_is_taken() {
  while (sigint_has_default_action()) co_await runtime::sleep(5ms);
}

// Never ends by itself: the wait for Ctrl-C must win.
runtime::Task<void> raise_sigint_once_taken() {
  // Under the default action the signal would end the test program itself.
  co_await until_sigint_is_taken();
  ::raise(SIGINT);
  co_await runtime::sleep(1h);
}

TEST(WaitForCtrlC, TakesSigintOnlyWhileTheWaitIsInProgress) {
  ASSERT_TRUE(sigint_has_default_action());
  runtime::Runtime rt;
  auto winner =
      rt.block_on(runtime::select_random(platform::wait_for_ctrl_c(), raise_sigint_once_taken()));
  ASSERT_EQ(winner.index(), 0u);
  EXPECT_TRUE(std::get<0>(winner).has_value());
  EXPECT_TRUE(sigint_has_default_action());
}

TEST(WaitForCtrlC, CancelledWaitReleasesTheHandler) {
  runtime::Runtime rt;
  auto winner =
      rt.block_on(runtime::select_random(platform::wait_for_ctrl_c(), until_sigint_is_taken()));
  // The other side ends once the handler is in place, so the wait is cancelled while it holds
  // SIGINT.
  EXPECT_EQ(winner.index(), 1u);
  EXPECT_TRUE(sigint_has_default_action());
}

}  // namespace
