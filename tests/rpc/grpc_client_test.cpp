/*
 * Runs the echo service against the stock gRPC C++ client over a real connection. Each test gets
 * its own server, channel and stub, sets request fields to choose what the handler does, then
 * checks the reply, the status or the server's probe counters. Probe values that may lag behind
 * the client's result are polled with `eventually`.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "echo.grpc.pb.h"
#include "server_fixture.hpp"

namespace rpc_test {
namespace {

using namespace std::chrono_literals;

class GrpcClient : public ::testing::Test {
 protected:
  GrpcClient()
      : channel_(grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        stub_(Echo::NewStub(channel_)) {}

  // The order matters: the channel is made from the server's address and the stub from the
  // channel. Destruction runs the other way, so the stub and channel are released before the
  // server stops.
  TestServer server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Echo::Stub> stub_;
};

TEST_F(GrpcClient, UnaryCallGetsItsReply) {
  EchoRequest request;
  request.set_text("hello");
  EchoReply reply;
  grpc::ClientContext context;
  grpc::Status status = stub_->Unary(&context, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.text(), "hello");
}

TEST_F(GrpcClient, HandlerStatusArrivesWithMessageAndMetadata) {
  EchoRequest request;
  request.set_status_code(3);
  // The text contains spaces and punctuation, so it also checks that the message survives its trip
  // through the trailers unchanged.
  request.set_status_message("The provided client session ID is invalid or has expired.");
  EchoReply reply;
  grpc::ClientContext context;
  grpc::Status status = stub_->Unary(&context, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "The provided client session ID is invalid or has expired.");
  auto detail = context.GetServerTrailingMetadata().find("x-echo-detail");
  ASSERT_NE(detail, context.GetServerTrailingMetadata().end());
  EXPECT_EQ(std::string(detail->second.data(), detail->second.size()), "from the handler");
}

TEST_F(GrpcClient, MessagesUpToTheLimitAreTakenAndLargerOnesRefused) {
  // Field 6 tag (1 byte) + four-byte length + payload = 4,194,304 bytes.
  EchoRequest request;
  request.set_payload(std::string(4194304 - 5, 'p'));
  ASSERT_EQ(request.ByteSizeLong(), 4194304u);
  EchoReply reply;
  {
    grpc::ClientContext context;
    grpc::Status status = stub_->Unary(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.request_bytes(), 4194304);
  }
  // One more byte gives 4,194,305. The payload length still fits its four-byte form, so the
  // message grows by exactly one.
  request.mutable_payload()->push_back('p');
  // A ClientContext serves a single call, hence a fresh one here and in each loop below.
  grpc::ClientContext context;
  grpc::Status status = stub_->Unary(&context, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(
      status.error_message(),
      "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
}

TEST_F(GrpcClient, ServerStreamSendsItsItemsThenItsStatus) {
  struct Case {
    int status_code;
    grpc::StatusCode expected;
  } cases[] = {{0, grpc::StatusCode::OK}, {9, grpc::StatusCode::FAILED_PRECONDITION}};
  for (const auto& c : cases) {
    EchoRequest request;
    // Three items give indexes 0, 1 and 2. They are expected in both cases, since the handler
    // sends its error status after the items.
    request.set_count(3);
    request.set_status_code(c.status_code);
    request.set_status_message("stopped");
    grpc::ClientContext context;
    auto reader = stub_->Stream(&context, request);
    std::vector<int> indexes;
    EchoReply reply;
    while (reader->Read(&reply)) indexes.push_back(reply.index());
    grpc::Status status = reader->Finish();
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(status.error_code(), c.expected);
  }
}

TEST_F(GrpcClient, CancelledStreamIsNoticedByItsHandler) {
  EchoRequest request;
  request.set_count(-1);
  grpc::ClientContext context;
  auto reader = stub_->Stream(&context, request);
  EchoReply reply;
  // Waiting for the first item proves that the handler is already inside its open stream; a cancel
  // sent earlier could end the call before it got there.
  ASSERT_TRUE(reader->Read(&reply));
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The handler either wakes and counts the client as gone, then finishes normally, or is
  // destroyed while waiting and counts as cancelled. One call adds to just one of the two, so the
  // sum is 1.
  EXPECT_TRUE(
      eventually([&] { return server_.probe().cancelled + server_.probe().saw_client_gone == 1; }));
  EXPECT_EQ(server_.probe().running, 0);
}

TEST_F(GrpcClient, DeadlineShorterThanTheHandlerCancelsIt) {
  EchoRequest request;
  // Thirty seconds against a 200 ms deadline: the handler is still in its sleep when the call
  // ends.
  request.set_delay_ms(30000);
  EchoReply reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 200ms);
  grpc::Status status = stub_->Unary(&context, request, &reply);
  // The client's own timer and the server's reply race; either ends it.
  EXPECT_TRUE(status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
              status.error_code() == grpc::StatusCode::CANCELLED)
      << status.error_code();
  // The client can have its status before the server has torn the handler down, so the counter is
  // polled.
  EXPECT_TRUE(eventually([&] { return server_.probe().cancelled == 1; }));
}

TEST_F(GrpcClient, ManyConcurrentCallsShareOneConnection) {
  constexpr int kThreads = 32;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        EchoRequest request;
        // Each call's text is unique, such as "call 3/1", so a reply delivered to the wrong call
        // fails the comparison and is not counted.
        request.set_text("call " + std::to_string(t) + "/" + std::to_string(i));
        // Holding each handler for 50 ms makes the calls overlap, which the last check relies on.
        request.set_delay_ms(50);
        EchoReply reply;
        grpc::ClientContext context;
        if (stub_->Unary(&context, request, &reply).ok() && reply.text() == request.text()) ++ok;
      }
    });
  }
  // The threads use `ok` and the stub by reference, so they must end before the total, 32 * 4 =
  // 128, is compared.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, kThreads * 4);
  // The calls overlapped in the server rather than running one by one.
  EXPECT_GT(server_.probe().most_running, 1);
}

}  // namespace
}  // namespace rpc_test
