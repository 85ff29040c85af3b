#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace process_manager {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string name;  // the image file's name, or "Unknown"
  std::string command_line;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

struct KillProcessResult {
  bool success = false;
  std::string message;
  std::vector<ProcessInfo> killed_processes;  // ascending pid order
};

// Ends every process that holds a TCP endpoint on local `port`: the
// listeners, or when none listens, the holders of any endpoint on it. With
// `force` false each one is first asked to end and given up to 2000 ms.
// Never fails: an invalid port, an unreadable table and processes that could
// not be ended are reported in the result's success flag and message.
KillProcessResult kill_process_on_port(std::uint32_t port, bool force);

// One-line debug forms, e.g. ProcessInfo { pid: 4312, name: "x", command_line: "" }.
std::string debug_form(const ProcessInfo& info);
std::string debug_form(const KillProcessResult& result);

}  // namespace process_manager
