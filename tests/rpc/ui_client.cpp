#include "ui_client.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rpc_test {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; an attack that keeps the interface out
// fails the call.
constexpr auto kCallDeadline = std::chrono::seconds(10);

double to_ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void timed_call(Echo::Stub& stub, Latencies& into) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  EchoRequest request;
  request.set_text("ui");
  EchoReply reply;
  const auto start = Clock::now();
  if (stub.Unary(&context, request, &reply).ok() && reply.text() == "ui") {
    into.add(Clock::now() - start);
  } else {
    into.fail();
  }
}

}  // namespace

double Latencies::median_ms() const {
  if (taken_.empty()) return 0;
  auto sorted = taken_;
  std::sort(sorted.begin(), sorted.end());
  return to_ms(sorted[sorted.size() / 2]);
}

double Latencies::max_ms() const {
  if (taken_.empty()) return 0;
  return to_ms(*std::max_element(taken_.begin(), taken_.end()));
}

std::string Latencies::summary() const {
  return fmt::format("n={} median {:.1f} ms max {:.1f} ms failed {}", served(), median_ms(),
                     max_ms(), failures_);
}

namespace {

// A channel with a connection of its own, not one that grpc++ would share
// between channels to the same address.
std::shared_ptr<grpc::Channel> own_channel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

}  // namespace

UiClient::UiClient(const std::string& address)
    : address_(address), channel_(own_channel(address)), stub_(Echo::NewStub(channel_)) {}

UiClient::~UiClient() {
  if (stream_) {
    stream_context_->TryCancel();
    (void)stream_->Finish();
  }
}

bool UiClient::open_stream() {
  stream_context_ = std::make_unique<grpc::ClientContext>();
  EchoRequest request;
  request.set_count(-1);
  stream_ = stub_->Stream(stream_context_.get(), request);
  EchoReply first;
  return stream_->Read(&first);
}

void UiClient::call_on_channel(Latencies& into) {
  timed_call(*stub_, into);
}

void UiClient::call_fresh(Latencies& into) {
  auto stub = Echo::NewStub(own_channel(address_));
  timed_call(*stub, into);
}

}  // namespace rpc_test
