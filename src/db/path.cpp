#include "db/path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "runtime/quote.hpp"

namespace db {

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The names the store engine keeps in a store directory. A store below the
// data directory must never share a name with the root store's own files.
bool is_engine_file_name(std::string_view name) {
  return name == "LOCK" || name == "CURRENT" || name == "LOG" || name == "LOG.old" ||
         name.starts_with("MANIFEST-") || ends_with(name, ".log") || ends_with(name, ".ldb") ||
         ends_with(name, ".sst") || ends_with(name, ".dbtmp");
}

bool has_drive_prefix(std::string_view db_path) {
  return db_path.size() >= 2 && std::isalpha(static_cast<unsigned char>(db_path[0])) &&
         db_path[1] == ':';
}

std::vector<std::string_view> names_of(std::string_view db_path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= db_path.size()) {
    const auto end = std::find_if(db_path.begin() + start, db_path.end(), is_separator);
    const auto stop = static_cast<std::size_t>(end - db_path.begin());
    const auto name = db_path.substr(start, stop - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = stop + 1;
  }
  return names;
}

rpc::Status refused(std::string_view db_path, std::string_view reason) {
  return rpc::Status::invalid_argument(
      fmt::format("Invalid db_path {}: {}", runtime::quote(db_path), reason));
}

}  // namespace

std::expected<std::filesystem::path, rpc::Status> store_directory(
    const std::filesystem::path& data_dir, std::string_view db_path) {
  if (db_path.find('\0') != std::string_view::npos) {
    return std::unexpected(refused(db_path, "it must not contain a NUL character"));
  }
  if (!db_path.empty() && is_separator(db_path.front())) {
    return std::unexpected(refused(db_path, "it must be relative, not begin with a separator"));
  }
  if (has_drive_prefix(db_path)) {
    return std::unexpected(refused(db_path, "it must not begin with a drive"));
  }
  const auto names = names_of(db_path);
  if (std::ranges::find(names, "..") != names.end()) {
    return std::unexpected(refused(db_path, "it must not have a \"..\" component"));
  }
  if (!names.empty() && is_engine_file_name(names.front())) {
    return std::unexpected(
        refused(db_path, "its first component is a file name of the data directory's store"));
  }
  auto dir = data_dir;
  for (const auto name : names) dir /= std::string(name);
  return dir;
}

}  // namespace db
