/*
 * Turns a companion's bare file name into the path to start by testing a short list of places
 * around the manager's own executable. The list is built in order of preference and the first
 * entry that exists wins, so a copy beside the program hides one in a subfolder.
 */
#include <system_error>
#include <vector>

#include "platform/process_info.hpp"
#include "process_manager/launch.hpp"

namespace process_manager {

namespace {

// The folder one level above `folder`, or none at the top of the tree.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& folder) {
  auto parent = folder.parent_path();
  // The parent of a root is the root itself, and a one-part relative path has an empty parent;
  // both end the climb.
  if (parent.empty() || parent == folder) return std::nullopt;
  return parent;
}

std::vector<std::filesystem::path> candidates(std::string_view name,
                                              const std::filesystem::path& program_path) {
  const auto folder = program_path.parent_path();
  if (folder.empty()) return {};
  std::vector<std::filesystem::path> paths{folder / name, folder / kExecutableSubfolder / name};
  // For /a/b/c/prog the list is /a/b/c/name, /a/b/c/exe/name and /a/exe/name.
  if (auto parent = parent_of(folder)) {
    if (auto grandparent = parent_of(*parent)) {
      paths.push_back(*grandparent / kExecutableSubfolder / name);
    }
  }
  return paths;
}

}  // namespace

LaunchSetup LaunchSetup::process_wide() {
  LaunchSetup setup;
  if (auto exe = platform::current_exe()) setup.program_path = std::move(*exe);
  return setup;
}

std::filesystem::path find_service_executable(
    std::string_view name, const std::optional<std::filesystem::path>& program_path) {
  if (program_path) {
    for (const auto& path : candidates(name, *program_path)) {
      // With an error_code, status does not throw for a missing file, so the loop can go on to the
      // next candidate.
      std::error_code error;
      if (std::filesystem::exists(std::filesystem::status(path, error))) return path;
    }
  }
  return std::filesystem::path(name);
}

}  // namespace process_manager
