/*
 * Runs a manager as a child process on files in two temporary folders and reads back what it did
 * from its output, from /proc and from the bridge's record file. A test stores data first if it
 * needs any, then calls start_manager, whose result supplies the pid that the client helpers use
 * to join its network namespace, so the manager must still be alive at that point. The free
 * functions turn captured text or /proc entries into values that a test can compare. Output and
 * record keep growing while a test reads them, which is why printed polls instead of looking once.
 */
#include "fault_fixture.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "stored_filters.hpp"

namespace fault_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // The search resumes one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, and an unfinished last line is still returned: "a\nb"
  // gives two lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::uint32_t> launched(const std::string& out, const std::string& name) {
  std::vector<std::uint32_t> pids;
  const auto tail = "/" + name + " with PID: ";
  for (const auto& line : lines_of(out)) {
    // The slash in the tail makes the name match a whole file name, and stoul stops at the first
    // character after the digits.
    const auto at = line.find(tail);
    if (!line.starts_with("Successfully started standard service ") || at == std::string::npos) {
      continue;
    }
    pids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(at + tail.size()))));
  }
  return pids;
}

std::size_t open_descriptors(int pid) {
  const auto entries = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<std::size_t>(std::distance(fs::begin(entries), fs::end(entries)));
}

std::string descriptor_targets(int pid) {
  std::vector<std::string> targets;
  // With an error code, a folder that cannot be opened gives an empty text, whereas
  // open_descriptors throws. A descriptor closed during the walk keeps its number with an empty
  // target.
  std::error_code ignored;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    targets.push_back(entry.path().filename().string() + " -> " +
                      fs::read_symlink(entry.path(), ignored).string());
  }
  std::sort(targets.begin(), targets.end());
  std::string out;
  for (const auto& target : targets) out += target + "\n";
  return out;
}

long proc_status(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a field from matching a longer name. stol skips the blanks and stops at a
    // unit, so "VmRSS:  2048 kB" gives 2048.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

FaultEndToEnd::FaultEndToEnd()
    : home_(test_support::make_temp_folder("home")),
      scratch_(test_support::make_temp_folder("fault")) {}

FaultEndToEnd::~FaultEndToEnd() {
  fs::remove_all(home_);
  fs::remove_all(scratch_);
}

void FaultEndToEnd::store_default_filters() {
  hid_e2e::store_default_filters(home_);
}

std::unique_ptr<ChildProcess> FaultEndToEnd::start_manager(
    const std::string& script, const std::vector<std::string>& environment) {
  const auto path = scratch_ / "bridge.txt";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the child starts.
  std::ofstream(path) << script << "\nrecord " << record_path().string() << "\n";
  std::vector<std::string> command{"/usr/bin/env", "ONDARA_HIDBRIDGE_SCRIPT=" + path.string()};
  command.insert(command.end(), environment.begin(), environment.end());
  command.push_back(ONDARA_MANAGER);
  for (int attempt = 1;; ++attempt) {
    auto manager = std::make_unique<ChildProcess>(isolated(home_.string(), command));
    std::optional<int> code;
    // An exit ends the wait as well, so a failed start is noticed at once.
    eventually([&] {
      code = manager->wait(0ms);
      return code || (manager->runs(ONDARA_MANAGER) && manager->catches(SIGINT));
    });
    const bool late_bridge =
        code && manager->err().find("Failed to connect to CommonHid") != std::string::npos;
    // Two late bridges are retried; the third attempt is returned whatever its outcome, so callers
    // may receive a manager that has already exited.
    if (!late_bridge || attempt == 3) return manager;
  }
}

std::string FaultEndToEnd::companion_script(const std::string& variable,
                                            const std::string& content) {
  const auto path = scratch_ / (variable + ".txt");
  std::ofstream(path) << content;
  return variable + "=" + path.string();
}

std::unique_ptr<ChildProcess> FaultEndToEnd::start_inside(const ChildProcess& manager,
                                                          const std::vector<std::string>& argv) {
  std::vector<std::string> command{"/usr/bin/nsenter", "--target", std::to_string(manager.pid())};
  // Without root, the network namespace is entered through the user namespace that owns it, with
  // the caller's ids kept.
  if (::geteuid() != 0) command.insert(command.end(), {"--user", "--preserve-credentials"});
  command.insert(command.end(), {"--net", "--"});
  command.insert(command.end(), argv.begin(), argv.end());
  return std::make_unique<ChildProcess>(command);
}

std::unique_ptr<ChildProcess> FaultEndToEnd::start_client(
    const ChildProcess& manager, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{FAULT_CLIENT};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return start_inside(manager, argv);
}

std::vector<std::string> FaultEndToEnd::run_client(const ChildProcess& manager,
                                                   const std::vector<std::string>& arguments) {
  auto client = start_client(manager, arguments);
  EXPECT_EQ(client->wait(kGenerous), 0) << client->err();
  return lines_of(client->out());
}

bool FaultEndToEnd::printed(const ChildProcess& manager, const std::string& line) {
  return eventually([&] { return manager.out().find(line + "\n") != std::string::npos; });
}

void FaultEndToEnd::stop(ChildProcess& manager) {
  manager.send_signal(SIGINT);
  EXPECT_EQ(manager.wait(kGenerous), 0) << manager.err();
}

std::string FaultEndToEnd::record() const {
  // A record file that does not exist yet reads as an empty text.
  std::ifstream in(record_path());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t FaultEndToEnd::frames_of(const std::string& name) const {
  std::size_t count = 0;
  for (const auto& line : lines_of(record())) {
    if (line.find(" SendFeatureReport ") != std::string::npos &&
        line.find("sim&" + name + "#") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace fault_e2e
