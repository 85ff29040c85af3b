/*
 * Tests the autostart check against entry files written to a fresh temporary folder, the byte rule
 * for approval, and the saving of the flag in a store. The check takes both its folder and the
 * function that finds the executable as arguments, so each test chooses what is found and which
 * step fails. The tests that need a folder make their own and remove it as their last step.
 */
#include "autostart/autostart.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/temp_folder.hpp"
#include "db/operations.hpp"
#include "runtime/runtime.hpp"

namespace {

std::filesystem::path fresh_folder() {
  return test_support::make_temp_folder("autostart");
}

// Nothing has to exist at this path: the check succeeds with it even for an entry whose Exec names
// another program.
std::expected<std::filesystem::path, platform::OsError> some_exe() {
  return std::filesystem::path("/opt/ondara/ondara_manager");
}

struct EntryCase {
  std::string name;
  std::optional<std::string> entry;  // none: no entry file
  bool enabled;

  // Lets GoogleTest print a case by its name.
  friend void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }
};

class AutostartEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(AutostartEntry, IsEnabledOnlyWhenPresentAsTextAndNotSwitchedOff) {
  // Two levels below the fresh folder, which is why the cleanup climbs two parents to remove the
  // whole of it.
  const auto dir = fresh_folder() / ".config" / "autostart";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, closed at the end of the statement, so the text is on file before
  // the check reads it.
  if (GetParam().entry) std::ofstream(dir / "OndaraManager.desktop") << *GetParam().entry;
  // A neighbour with a valid Exec line must not count: in the NoEntry case it is the sole entry
  // and the result is still false.
  std::ofstream(dir / "Other.desktop") << "[Desktop Entry]\nExec=/usr/bin/other\n";

  const auto enabled = autostart::check_autostart(some_exe, dir);
  ASSERT_TRUE(enabled.has_value()) << enabled.error().text;
  EXPECT_EQ(*enabled, GetParam().enabled);
  std::filesystem::remove_all(dir.parent_path().parent_path());
}

// NotTextValue has no Exec line and counts as absent, while OtherProgram counts as enabled
// whatever its Exec names. Either switch, Hidden=true or X-GNOME-Autostart-enabled=false, turns a
// good entry off.
INSTANTIATE_TEST_SUITE_P(
    Entries, AutostartEntry,
    testing::Values(
        EntryCase{"NoEntry", std::nullopt, false},
        EntryCase{"TextValue",
                  "[Desktop Entry]\nType=Application\nExec=/opt/ondara/ondara_manager\n", true},
        EntryCase{"OtherProgram", "[Desktop Entry]\nExec=/usr/bin/something-else --flag\n", true},
        EntryCase{"NotTextValue", "[Desktop Entry]\nType=Application\nName=Ondara\n", false},
        EntryCase{"Hidden", "[Desktop Entry]\nExec=/opt/ondara/ondara_manager\nHidden=true\n",
                  false},
        EntryCase{
            "GnomeDisabled",
            "[Desktop Entry]\nExec=/opt/ondara/ondara_manager\nX-GNOME-Autostart-enabled=false\n",
            false},
        EntryCase{
            "GnomeEnabled",
            "[Desktop Entry]\nExec=/opt/ondara/ondara_manager\nX-GNOME-Autostart-enabled=true\n",
            true}),
    [](const auto& info) { return info.param.name; });

TEST(Autostart, AMissingFolderOrUnreadableEntryIsNoEntry) {
  const auto base = fresh_folder();
  // An expected equals a plain bool only when it holds a value, so an error here would fail the
  // test too.
  EXPECT_EQ(autostart::check_autostart(some_exe, base / "missing"), false);
  // A folder under the entry's name exists but cannot be read as text.
  std::filesystem::create_directories(base / "OndaraManager.desktop");
  EXPECT_EQ(autostart::check_autostart(some_exe, base), false);
  std::filesystem::remove_all(base);
}

TEST(Autostart, FailuresToReadTheSettingsSayWhatFailed) {
  const auto base = fresh_folder();
  std::ofstream(base / "file") << "not a folder";
  const auto not_folder = autostart::check_autostart(some_exe, base / "file");
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_EQ(not_folder.error().text,
            "Failed to check auto-start status: Not a directory (os error 20)");

  const auto no_exe = autostart::check_autostart(
      [] {
        return std::expected<std::filesystem::path, platform::OsError>(
            std::unexpected(platform::OsError{ENOENT}));
      },
      base);
  ASSERT_FALSE(no_exe.has_value());
  EXPECT_EQ(no_exe.error().text,
            "Failed to get current exe path: No such file or directory (os error 2)");
  std::filesystem::remove_all(base);
}

// Fewer than eight bytes count as approved, even seven of 0xFF. In the twelve-byte values the
// first four are ignored, so 03 AA BB CC passes, while a 1 at index 4 or index 11, the two ends of
// the last eight, refuses.
TEST(Autostart, ApprovalNeedsItsLastEightBytesZero) {
  using Bytes = std::vector<std::uint8_t>;
  EXPECT_TRUE(autostart::is_approved(Bytes{}));
  EXPECT_TRUE(autostart::is_approved(Bytes(7, 0xFF)));
  EXPECT_TRUE(autostart::is_approved(Bytes(8, 0)));
  EXPECT_TRUE(autostart::is_approved(Bytes{0x03, 0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(autostart::is_approved(Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(autostart::is_approved(Bytes{0x02, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Autostart, SavingTheFlagKeepsOneKeyWithTheLastValue) {
  const auto data_dir = fresh_folder() / "ondara_db";
  runtime::Runtime runtime;
  EXPECT_TRUE(runtime.block_on(autostart::save_autostart_flag(data_dir, true)).has_value());
  EXPECT_TRUE(runtime.block_on(autostart::save_autostart_flag(data_dir, false)).has_value());
  EXPECT_EQ(runtime.block_on(db::get_all_keys(data_dir, "autostart.db")),
            std::vector<std::string>{"autostart_enabled"});
  EXPECT_EQ(runtime.block_on(db::get_all_values(data_dir, "autostart.db")),
            std::vector<std::string>{"false"});
  std::filesystem::remove_all(data_dir.parent_path());
}

}  // namespace
