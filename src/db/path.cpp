/*
 * Turns a caller's relative store path into a directory below the data directory, or refuses it
 * with a reason. The checks on the raw text come first, then the path is split at both kinds of
 * separator and its components are checked, and only then are they joined. The engine file name
 * rules are shared with is_data_file_name, which recognises files that hold store data.
 */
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

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The suffix of a numbered engine file ("000005.log" gives ".log"), or none.
std::string_view numbered_suffix(std::string_view name) {
  // The last dot splits the name, so "1.2.log" has the stem "1.2" and gives none, as does ".log"
  // with its empty stem.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || !all_digits(name.substr(0, dot))) return {};
  return name.substr(dot);
}

// The names the store engine reads as files of its own when it scans a store
// directory: a directory of that name inside a store breaks that store.
bool is_engine_file_name(std::string_view name) {
  if (name == "LOCK" || name == "CURRENT" || name == "LOG" || name == "LOG.old") return true;
  if (name.starts_with("MANIFEST-")) return all_digits(name.substr(9));
  return is_data_file_name(name) || numbered_suffix(name) == ".dbtmp";
}

bool has_drive_prefix(std::string_view db_path) {
  // The cast matters: std::isalpha is undefined for a negative char.
  return db_path.size() >= 2 && std::isalpha(static_cast<unsigned char>(db_path[0])) &&
         db_path[1] == ':';
}

std::vector<std::string_view> names_of(std::string_view db_path) {
  // The views point into db_path, which must outlive them. "a//b\.\c" gives a, b and c.
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= db_path.size()) {
    const auto end = std::find_if(db_path.begin() + start, db_path.end(), is_separator);
    const auto stop = static_cast<std::size_t>(end - db_path.begin());
    const auto name = db_path.substr(start, stop - start);
    if (!name.empty() && name != ".") names.push_back(name);
    // Without a further separator, stop is the size, so start passes it and the loop ends.
    start = stop + 1;
  }
  return names;
}

StoreError refused(std::string_view db_path, std::string_view reason) {
  return StoreError{
      StoreError::Kind::RefusedPath,
      fmt::format("Invalid db_path {}: {}", runtime::quote(runtime::echo_bound(db_path)), reason)};
}

}  // namespace

bool is_data_file_name(std::string_view name) {
  const auto suffix = numbered_suffix(name);
  return suffix == ".log" || suffix == ".ldb" || suffix == ".sst";
}

std::expected<std::filesystem::path, StoreError> store_directory(
    const std::filesystem::path& data_dir, std::string_view db_path) {
  // A NUL would cut the name short in system calls that take C strings.
  if (db_path.find('\0') != std::string_view::npos) {
    return std::unexpected(refused(db_path, "it must not contain a NUL character"));
  }
  if (!db_path.empty() && is_separator(db_path.front())) {
    return std::unexpected(refused(db_path, "it must be relative, not begin with a separator"));
  }
  // "C:x" has no leading separator, so the check above lets it through.
  if (has_drive_prefix(db_path)) {
    return std::unexpected(refused(db_path, "it must not begin with a drive"));
  }
  const auto names = names_of(db_path);
  // Only a whole component counts: "a/../b" is refused, "a..b" is not.
  if (std::ranges::find(names, "..") != names.end()) {
    return std::unexpected(refused(db_path, "it must not have a \"..\" component"));
  }
  if (std::ranges::any_of(names, is_engine_file_name)) {
    return std::unexpected(refused(db_path, "a component is a file name of the store engine"));
  }
  auto dir = data_dir;
  // Appending a name with a leading separator would replace the whole path; the split leaves no
  // such name.
  for (const auto name : names) dir /= std::string(name);
  return dir;
}

}  // namespace db
