#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/temp_folder.hpp"
#include "child_process.hpp"

namespace fault_e2e {

using test_support::eventually;
using test_support::kGenerous;

inline const std::string kKeyboardLine =
    "🚀 Detected USB HID Device; ID: Some(305), Light Mode: Screen";
inline const std::string kMouseLine = "🚀 Detected USB HID Device; ID: Some(306), Light Mode: Music";
inline const std::string kMonitoringStopped = "❌ HID GRPC Start Device Monitoring Task Stopped";
inline const std::string kSendFailed = "❌ HID GRPC Failed to Send Feature Report: status: '";

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle);

// The lines of `text`.
std::vector<std::string> lines_of(const std::string& text);

// The pids of the companions named `name` that the manager says it started.
std::vector<std::uint32_t> launched(const std::string& out, const std::string& name);

// How many file descriptors process `pid` has open.
std::size_t open_descriptors(int pid);
// Process `pid`'s descriptors and what each refers to, a line each.
std::string descriptor_targets(int pid);

// The value of `field` (e.g. "Threads", "VmRSS") in /proc/<pid>/status, as a number.
long proc_status(int pid, const std::string& field);

// The built manager with the simulated companions, run in a network namespace
// of its own with a temporary home folder that outlives one run, so a test
// can kill the manager and start it again on the same data.
class FaultEndToEnd : public testing::Test {
 protected:
  FaultEndToEnd();
  ~FaultEndToEnd() override;

  // Stores the filters of the simulated bridge's default devices where the
  // manager loads them from at start-up.
  void store_default_filters();

  // Starts the manager with a bridge script of `script` (plus a record file)
  // and the companion scripts in `environment` (NAME=value), once it serves.
  // A start whose bridge missed the manager's fixed 300 ms on a loaded
  // machine is tried again.
  std::unique_ptr<ChildProcess> start_manager(const std::string& script = "",
                                              const std::vector<std::string>& environment = {});

  // A script file for a companion, as NAME=path for start_manager.
  std::string companion_script(const std::string& variable, const std::string& content);

  // `argv` started inside the manager's network namespace.
  static std::unique_ptr<ChildProcess> start_inside(const ChildProcess& manager,
                                                    const std::vector<std::string>& argv);

  // The fault client with `arguments`, started inside the manager's network
  // namespace.
  static std::unique_ptr<ChildProcess> start_client(const ChildProcess& manager,
                                                    const std::vector<std::string>& arguments);

  // Runs the fault client to its end and gives its lines.
  static std::vector<std::string> run_client(const ChildProcess& manager,
                                             const std::vector<std::string>& arguments);

  static bool printed(const ChildProcess& manager, const std::string& line);

  // Ctrl-C, and the manager's normal end.
  static void stop(ChildProcess& manager);

  std::filesystem::path record_path() const { return scratch_ / "bridge-record.txt"; }
  std::filesystem::path data_dir() const { return home_ / "ondara_db"; }
  std::string record() const;

  // How many SendFeatureReport calls the bridge got for the device whose
  // path holds `sim&<name>#`.
  std::size_t frames_of(const std::string& name) const;

  std::filesystem::path home_;
  std::filesystem::path scratch_;
};

}  // namespace fault_e2e
