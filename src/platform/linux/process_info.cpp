/*
 * Answers questions about a process from its /proc entry: the exe link gives the path and, through
 * it, the name, while cmdline gives the arguments. Errors of the link or file read are passed on
 * unchanged.
 */
#include "platform/process_info.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "platform/linux/files.hpp"

namespace platform {

std::expected<std::filesystem::path, OsError> process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::unexpected(OsError{ENOENT});
  auto target = read_link(fmt::format("/proc/{}/exe", pid));
  if (!target) return std::unexpected(target.error());
  return std::filesystem::path(std::move(*target));
}

std::expected<std::string, OsError> process_image_name(std::uint32_t pid) {
  auto path = process_image_path(pid);
  if (!path) return std::unexpected(path.error());
  std::string name = path->filename().string();
  // A path that ends in a slash has no last component.
  if (name.empty()) return std::unexpected(OsError{ENOENT});
  return name;
}

std::expected<std::vector<std::string>, OsError> process_command_line(std::uint32_t pid) {
  if (pid == 0) return std::unexpected(OsError{ENOENT});
  auto content = read_whole_file(fmt::format("/proc/{}/cmdline", pid));
  if (!content) return std::unexpected(content.error());
  std::vector<std::string> args;
  // Each argument ends with a NUL: "ab\0-c\0" gives "ab" from 0 to 2, then "-c" from 3 to 5, and
  // start reaches the size 6. Two NULs in a row yield an empty argument.
  size_t start = 0;
  while (start < content->size()) {
    size_t end = content->find('\0', start);
    // The last argument may lack its NUL; it then runs to the end of the content.
    if (end == std::string::npos) end = content->size();
    args.emplace_back(content->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::expected<std::filesystem::path, OsError> current_exe() {
  auto target = read_link("/proc/self/exe");
  if (!target) return std::unexpected(target.error());
  return std::filesystem::path(std::move(*target));
}

}  // namespace platform
