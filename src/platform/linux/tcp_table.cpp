/*
 * Builds the TCP table by joining two views of the kernel. The rows of /proc/net give port, state
 * and socket inode but no process; the descriptor links under /proc/PID/fd tell which process
 * holds which inode. tcp_table filters the rows first, so socket_owners looks only for the inodes
 * that are left, then joins both by inode. The two views are read one after the other, so a socket
 * closed in between ends up without an owner.
 */
#include "platform/tcp_table.hpp"

#include <dirent.h>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/linux/files.hpp"

namespace platform {

namespace {

constexpr unsigned kListenState = 0x0A;

struct Entry {
  std::uint16_t port;
  bool listening;
  // The key that joins a row to its holders; 0 means the socket belongs to no open file.
  unsigned long inode;
};

// A row of /proc/net/tcp{,6}: "sl local rem st queues tr retrnsmt uid timeout inode ...",
// the local address as "HEXADDR:HEXPORT".
std::optional<Entry> parse_row(const std::string& line) {
  std::istringstream fields(line);
  std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
  unsigned long inode = 0;
  // Extraction stops at the first field that is missing or not a number, so a short row is
  // rejected as a whole.
  if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode)) {
    return std::nullopt;
  }
  auto colon = local.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  unsigned port = 0, st = 0;
  // Port and state are hexadecimal: "0100007F:1F90" with state "0A" gives port 8080, listening.
  auto port_text = std::string_view(local).substr(colon + 1);
  if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16).ec !=
          std::errc() ||
      std::from_chars(state.data(), state.data() + state.size(), st, 16).ec != std::errc()) {
    return std::nullopt;
  }
  return Entry{static_cast<std::uint16_t>(port), st == kListenState, inode};
}

// Which processes hold each socket inode that is asked about, found through
// the descriptors under /proc/PID/fd. Processes that may not be inspected,
// or that end meanwhile, are passed over.
std::expected<std::map<unsigned long, std::set<std::uint32_t>>, OsError> socket_owners(
    const std::vector<Entry>& entries) {
  std::map<unsigned long, std::set<std::uint32_t>> owners;
  std::set<unsigned long> wanted;
  for (const auto& entry : entries) {
    if (entry.inode != 0) wanted.insert(entry.inode);
  }
  // With nothing to look for, the costly walk over all processes is skipped.
  if (wanted.empty()) return owners;

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::unexpected(last_os_error());
  while (dirent* process = ::readdir(proc)) {
    std::uint32_t pid = 0;
    std::string_view name = process->d_name;
    // Only a name that is a number to its last character is a process: "self" stops at once and is
    // skipped. A number too large for pid leaves it at 0 and is skipped too.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
            name.data() + name.size() ||
        pid == 0) {
      continue;
    }
    std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = ::readdir(fds)) {
      // This passes over "." and "..", which are not descriptors.
      if (fd->d_name[0] == '.') continue;
      auto target = read_link(fd_dir + "/" + fd->d_name);
      constexpr std::string_view kPrefix = "socket:[";
      if (!target || !target->starts_with(kPrefix) || !target->ends_with(']')) continue;
      unsigned long inode = 0;
      // For "socket:[48213]" the prefix takes 8 characters and the suffix one, which leaves
      // "48213".
      auto digits = std::string_view(*target).substr(kPrefix.size());
      digits.remove_suffix(1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec != std::errc()) {
        continue;
      }
      // The set keeps a process once, even when several of its descriptors refer to the same
      // socket.
      if (wanted.contains(inode)) owners[inode].insert(pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace

std::expected<std::vector<TcpRow>, OsError> tcp_table(IpFamily family, TcpRows rows,
                                                      std::optional<std::uint16_t> local_port) {
  auto content = read_whole_file(family == IpFamily::V4 ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!content) {
    // A kernel without IPv6 has no tcp6 file, which counts as an empty table and not as a failure.
    if (family == IpFamily::V6 && content.error().code == ENOENT) return std::vector<TcpRow>{};
    return std::unexpected(content.error());
  }

  std::vector<Entry> entries;
  std::istringstream lines(*content);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    auto entry = parse_row(line);
    // Rows that cannot be parsed are dropped without failing the whole query.
    if (!entry || (rows == TcpRows::Listeners && !entry->listening)) continue;
    if (local_port && entry->port != *local_port) continue;
    entries.push_back(*entry);
  }

  auto owners = socket_owners(entries);
  if (!owners) return std::unexpected(owners.error());

  std::vector<TcpRow> table;
  for (const auto& entry : entries) {
    auto holders = owners->find(entry.inode);
    // A socket whose holder was not found keeps its row with pid 0, so the port still shows as in
    // use.
    if (holders == owners->end()) {
      table.push_back({entry.port, 0, entry.listening});
      continue;
    }
    // A socket shared by several processes, for example after a fork, gives one row for each: port
    // 8080 held by 100 and 101 becomes two rows, in ascending pid order.
    for (std::uint32_t pid : holders->second) table.push_back({entry.port, pid, entry.listening});
  }
  return table;
}

}  // namespace platform
