// Clients that open many sessions on one connection and drop them all at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "fault_fixture.hpp"

namespace fault_e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kStreams = 1000;
const std::string kDisconnected = "[MyOndaraManager] 🔓︎ Disconnected Connect ClientID:";
const std::string kLastGone =
    "[MyOndaraManager] 🔓︎ No client connected, stopping device loop check status";
const std::string kRemoved = "[SessionManager] ✅ Session removed for client_id: ";

class SessionFaults : public FaultEndToEnd {};

// Follows the manager's output for the removals of the sessions whose
// client ids are up to `last`, reading each part of it once.
class RemovalCount {
 public:
  explicit RemovalCount(std::uint64_t last) : last_(last) {}

  std::size_t update(const ChildProcess& manager) {
    auto more = manager.out_from(offset_);
    offset_ += more.size();
    pending_ += more;
    std::size_t at = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos;
         at = end + 1, end = pending_.find('\n', at)) {
      const auto line = std::string_view(pending_).substr(at, end - at);
      if (line.starts_with(kRemoved) &&
          std::stoull(std::string(line.substr(kRemoved.size()))) <= last_) {
        ++removed_;
      }
    }
    pending_.erase(0, at);
    return removed_;
  }

 private:
  std::uint64_t last_;
  std::size_t offset_ = 0;
  std::string pending_;
  std::size_t removed_ = 0;
};

TEST_F(SessionFaults, AThousandDroppedStreamsLeaveNoSessionAndRestartTheDevices) {
  store_default_filters();
  auto manager_process = start_manager();
  auto& manager = *manager_process;
  ASSERT_TRUE(printed(manager, kKeyboardLine)) << manager.out() << manager.err();
  ASSERT_TRUE(printed(manager, kMouseLine)) << manager.out();
  // The default features have settled once both of their streams are open.
  ASSERT_TRUE(printed(manager, "[ScreenClient] ✅ SCREEN GRPC Get Stream Success"));
  ASSERT_TRUE(printed(manager, "[RhythmClient] ✅ RHYTHM GRPC Get Stream Success"));
  const auto threads_before = proc_status(manager.pid(), "Threads");
  const auto rss_before = proc_status(manager.pid(), "VmRSS");

  // Opens the streams from one client and kills it; the session id of the
  // last stream opened, and the resident KiB while all were open.
  const auto open_and_drop = [&](std::string& last_session, long& rss_open) {
    auto client = start_client(manager, {"streams", std::to_string(kStreams)});
    ASSERT_TRUE(eventually([&] { return client->out().starts_with("open "); })) << client->err();
    const auto line = lines_of(client->out()).at(0);
    last_session = line.substr(line.rfind(' ') + 1);
    rss_open = proc_status(manager.pid(), "VmRSS");
    client->send_signal(SIGKILL);
    ASSERT_EQ(client->wait(kGenerous), 128 + SIGKILL);
  };

  std::string last_session;
  long rss_open = 0;
  open_and_drop(last_session, rss_open);
  ASSERT_TRUE(printed(manager, kLastGone)) << manager.out().substr(manager.out().size() - 2000);
  const auto out = manager.out();
  EXPECT_EQ(occurrences(out, kDisconnected), static_cast<std::size_t>(kStreams));
  EXPECT_EQ(occurrences(out, kLastGone + "\n"), 1u);
  EXPECT_EQ(occurrences(out, "[SessionManager] ✅ Session removed for client_id: "),
            static_cast<std::size_t>(kStreams));
  EXPECT_THAT(run_client(manager, {"refused", last_session}),
              ElementsAre("status 3 The provided client session ID is invalid or has expired."));

  // The devices start again: both are queried anew and stream once more.
  EXPECT_TRUE(eventually([&] { return occurrences(manager.out(), kKeyboardLine + "\n") >= 2; }));
  EXPECT_TRUE(eventually([&] { return occurrences(manager.out(), kMouseLine + "\n") >= 2; }));
  const auto frames = frames_of("keyboard");
  EXPECT_TRUE(eventually([&] { return frames_of("keyboard") > frames + 10; }));

  // The runtime's threads are fixed, so the thread count comes back exactly.
  // The allocator keeps what the first thousand streams took for the next
  // ones, so memory is compared after a second round: it must not grow.
  EXPECT_TRUE(eventually([&] { return proc_status(manager.pid(), "Threads") == threads_before; }))
      << proc_status(manager.pid(), "Threads") << " threads, " << threads_before << " before";
  const auto rss_first = proc_status(manager.pid(), "VmRSS");
  long rss_open_again = 0;
  open_and_drop(last_session, rss_open_again);
  ASSERT_TRUE(eventually([&] { return occurrences(manager.out(), kLastGone + "\n") == 2; }));
  EXPECT_TRUE(eventually([&] { return proc_status(manager.pid(), "Threads") == threads_before; }));
  const auto rss_second = proc_status(manager.pid(), "VmRSS");
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back on purpose; there its leak check
  // at the manager's end stands in for this comparison.
  EXPECT_LT(rss_second, rss_first + 2 * 1024)
      << "RSS in KiB: " << rss_before << " before, " << rss_open << " open, " << rss_first
      << " after the first round, " << rss_open_again << " open again, " << rss_second
      << " after the second";
#endif
  std::cout << "RSS KiB: before " << rss_before << ", open " << rss_open << ", after " << rss_first
            << ", open again " << rss_open_again << ", after again " << rss_second << '\n';
  stop(manager);
}

TEST_F(SessionFaults, TensOfThousandsOfSessionsGoSoonAfterTheirConnectionAndNewOnesOpenMeanwhile) {
  // The burst is the first client: its sessions have the client ids 1 to kBurst.
#if defined(__SANITIZE_ADDRESS__)
  // Each open session's monitor wakes once a second; under the sanitizer
  // fifty thousand of them keep the runtime's workers busy on their own.
  constexpr std::size_t kBurst = 10'000;
#else
  constexpr std::size_t kBurst = 50'000;
#endif
  // A sanitizer build on a busy machine is slow. Removals that each scanned
  // every session took minutes, and the openings meanwhile failed.
  constexpr auto kBurstLimit = std::chrono::minutes(5);
  auto manager_process = start_manager();
  auto& manager = *manager_process;
  ASSERT_TRUE(printed(manager, "[ScreenClient] ✅ SCREEN GRPC Get Stream Success"));

  auto burst = start_client(manager, {"streams", std::to_string(kBurst)});
  ASSERT_TRUE(eventually([&] { return burst->out().starts_with("open "); }, kBurstLimit))
      << burst->err();
  const auto line = lines_of(burst->out()).at(0);
  const auto last_session = line.substr(line.rfind(' ') + 1);
  const auto rss_open = proc_status(manager.pid(), "VmRSS");

  // The user interface comes back while the burst's sessions are removed.
  burst->send_signal(SIGKILL);
  const auto closed_at = std::chrono::steady_clock::now();
  auto ui = start_client(manager, {"probe"});
  RemovalCount removals(kBurst);
  ASSERT_TRUE(eventually([&] { return removals.update(manager) == kBurst; }, kBurstLimit))
      << removals.update(manager) << " of " << kBurst << " removed";
  const auto removal = std::chrono::steady_clock::now() - closed_at;
  // The opening under way when the removals ended counts too.
  const auto probes = lines_of(ui->out()).size();
  ASSERT_TRUE(eventually([&] { return lines_of(ui->out()).size() > probes; }));
  ui->send_signal(SIGKILL);
  ui->wait(kGenerous);

  double slowest = 0;
  std::size_t opened = 0;
  std::size_t over_50_ms = 0;
  for (const auto& probe : lines_of(ui->out())) {
    EXPECT_TRUE(probe.starts_with("opened ")) << probe;
    const double took = std::stod(probe.substr(probe.find(' ') + 1));
    slowest = std::max(slowest, took);
    over_50_ms += took > 50 ? 1 : 0;
    ++opened;
  }
  EXPECT_THAT(run_client(manager, {"refused", last_session}),
              ElementsAre("status 3 The provided client session ID is invalid or has expired."));
  std::cout << kBurst << " sessions removed in " << std::chrono::duration<double>(removal).count()
            << " s; " << opened << " sessions opened meanwhile, " << over_50_ms
            << " of them in over 50 ms, the slowest in " << slowest << " ms; " << rss_open
            << " KiB resident with all open\n";
  stop(manager);
}

}  // namespace
}  // namespace fault_e2e
