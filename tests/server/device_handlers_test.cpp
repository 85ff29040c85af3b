#include <gmock/gmock.h>

#include <atomic>
#include <future>

#include "service_fixture.hpp"

namespace server_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A device whose set_loop_check_status waits until it is let go.
class GatedDevice final : public device_ops::QxDeviceOps {
 public:
  // Mutable because the device operations are const, and atomic because a runtime thread sets it
  // while the test thread polls it.
  mutable std::atomic<bool> entered{false};
  std::atomic<bool> let_go{false};

  // Raises entered before it waits, so whoever sees the flag knows the operation has begun and
  // cannot end before let_go is set. Sleeping between checks leaves the runtime thread free for
  // other tasks.
  runtime::Task<void> set_loop_check_status(bool) const override {
    entered = true;
    while (!let_go) co_await runtime::sleep(std::chrono::milliseconds(5));
  }
  runtime::Task<void> set_light_mode(shared::LightMode) const override { co_return; }
  runtime::Task<void> start() const override { co_return; }
  runtime::Task<void> stop() const override { co_return; }
  runtime::Task<void> destroy() const override { co_return; }
};

class DeviceMethods : public ServiceFixture {
 protected:
  // The base set-up comes first because it makes the stub that open_session uses. Without the
  // final clear, the two stop entries of the opening would stand before the entries each test
  // expects.
  void SetUp() override {
    ServiceFixture::SetUp();
    session_ = open_session();
    log_.clear();
  }

  // A null session_id stands for the fixture's own session. Both calls take the same request type,
  // so `all` just picks the method.
  grpc::Status loop_check(const std::string& path, bool is_start, pb::ControlDeviceResponse& reply,
                          const std::string* session_id = nullptr, bool all = false) {
    pb::ControlDeviceLoopCheckStatusInfo request;
    request.set_device_path(path);
    request.set_is_start(is_start);
    request.set_session_id(session_id ? *session_id : session_->info.session_id());
    grpc::ClientContext context;
    set_deadline(context);
    return all ? stub_->ControlAllDeviceLoopCheckStatus(&context, request, &reply)
               : stub_->ControlDeviceLoopCheckStatus(&context, request, &reply);
  }

  grpc::Status light(const std::string& path, std::int32_t code, pb::ControlDeviceResponse& reply,
                     const std::string* session_id = nullptr) {
    pb::ControlDeviceLightInfo request;
    request.set_device_path(path);
    request.set_light(code);
    request.set_session_id(session_id ? *session_id : session_->info.session_id());
    grpc::ClientContext context;
    set_deadline(context);
    return stub_->ControlDeviceLight(&context, request, &reply);
  }

  // A missing device shows in the reply body, not in the call's status, so callers assert the
  // status separately.
  static void expect_reply(const pb::ControlDeviceResponse& reply, bool found) {
    EXPECT_EQ(reply.success(), found);
    EXPECT_EQ(reply.message(), found ? "OK" : "Device not found.");
  }

  std::unique_ptr<OpenSession> session_;
};

TEST_F(DeviceMethods, LightCodesMapZeroToMusicOneToScreenAndTheRestToOther) {
  // 5, 255 and -1 show that a code outside 0 and 1 is accepted, negative ones included, and not
  // refused.
  for (const std::int32_t code : {0, 1, 2, 5, 255, -1}) {
    pb::ControlDeviceResponse reply;
    ASSERT_TRUE(light("a", code, reply).ok());
    expect_reply(reply, true);
  }
  EXPECT_THAT(log_.entries(), ElementsAre("a:light_Music", "a:light_Screen", "a:light_Other",
                                          "a:light_Other", "a:light_Other", "a:light_Other"));
}

TEST_F(DeviceMethods, LoopCheckReachesTheNamedDeviceOnly) {
  pb::ControlDeviceResponse on;
  pb::ControlDeviceResponse off;
  ASSERT_TRUE(loop_check("b", true, on).ok());
  ASSERT_TRUE(loop_check("b", false, off).ok());
  expect_reply(on, true);
  expect_reply(off, true);
  EXPECT_THAT(log_.entries(), ElementsAre("b:loop_on", "b:loop_off"));
}

TEST_F(DeviceMethods, AnUnknownPathIsAnOrdinaryReplyAndTouchesNoDevice) {
  // Paths are matched exactly: "A" differs from "a" in case and "a " by a trailing space, and
  // neither is folded or trimmed.
  for (const std::string path : {"", "A", "c", "a "}) {
    pb::ControlDeviceResponse by_loop;
    pb::ControlDeviceResponse by_light;
    ASSERT_TRUE(loop_check(path, true, by_loop).ok());
    ASSERT_TRUE(light(path, 1, by_light).ok());
    expect_reply(by_loop, false);
    expect_reply(by_light, false);
  }
  EXPECT_THAT(log_.entries(), IsEmpty());
}

TEST_F(DeviceMethods, AllDevicesGetTheLoopCheckWhateverThePath) {
  for (const std::string path : {"", "a", "no such device"}) {
    pb::ControlDeviceResponse reply;
    ASSERT_TRUE(loop_check(path, true, reply, nullptr, true).ok());
    expect_reply(reply, true);
    // The order between the two devices is left open. Clearing the log afterwards lets each path
    // be checked for its own two entries.
    EXPECT_THAT(log_.entries(), UnorderedElementsAre("a:loop_on", "b:loop_on"));
    log_.clear();
  }
  // The write guard is a temporary, so the lock is released before the next call needs the
  // registry. With no device left the call still succeeds, unlike a named lookup that finds
  // nothing.
  runtime_.block_on(
      [this]() -> runtime::Task<void> { (co_await context_.device_registry->write())->clear(); }());
  pb::ControlDeviceResponse reply;
  ASSERT_TRUE(loop_check("a", false, reply, nullptr, true).ok());
  expect_reply(reply, true);
  EXPECT_THAT(log_.entries(), IsEmpty());
}

TEST_F(DeviceMethods, AnUnknownSessionIsRefusedBeforeAnyDeviceIsTouched) {
  const std::string stale = session_->info.session_id() + "x";
  pb::ControlDeviceResponse reply;
  // The calls run in the order listed, and the shared reply is not looked at because all three
  // must fail.
  for (const auto& status :
       {loop_check("a", true, reply, &stale), loop_check("a", true, reply, &stale, true),
        light("a", 0, reply, &stale)}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "The provided client session ID is invalid or has expired.");
  }
  EXPECT_THAT(log_.entries(), IsEmpty());
}

TEST_F(DeviceMethods, TheRegistryStaysReadLockedUntilTheDeviceOperationHasCompleted) {
  auto gated = std::make_shared<GatedDevice>();
  runtime_.block_on([this, gated]() -> runtime::Task<void> {
    (co_await context_.device_registry->write())->emplace("gated", gated);
  }());
  // The blocking stub call needs a thread of its own: it returns after let_go is set, which this
  // test does further down.
  auto call = std::async(std::launch::async, [this] {
    pb::ControlDeviceResponse reply;
    const auto status = loop_check("gated", true, reply);
    return status.ok() && reply.success();
  });
  ASSERT_TRUE(eventually([&] { return gated->entered.load(); }));
  // A writer must be kept out while the operation waits, so this has to be checked before let_go
  // is set.
  EXPECT_FALSE(context_.device_registry->try_write().has_value());
  gated->let_go = true;
  EXPECT_TRUE(call.get());
  // Polled, because the client may have its reply before the server has dropped its read guard.
  EXPECT_TRUE(eventually([&] { return context_.device_registry->try_write().has_value(); }));
}

}  // namespace
}  // namespace server_test
