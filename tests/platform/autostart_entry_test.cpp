#include "platform/autostart_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/support.hpp"
#include "platform/system.hpp"

namespace {

using platform::kRegBinary;
using platform::kRegSz;

// One desktop file and what both keys must say about it. The description also names the test case,
// so it must be unique and made of letters and digits.
struct Entry {
  std::string description;
  std::string content;
  std::optional<std::uint32_t> run_type;  // none: no entry at all
  std::string run_data;
  bool switched_off;
};

class AutostartKeys : public testing::TestWithParam<Entry> {
 protected:
  test_support::TempDir dir_;
};

TEST_P(AutostartKeys, StandForTheRunAndApprovalValues) {
  const Entry& entry = GetParam();
  if (entry.run_type)
    test_support::write_file(dir_.path() / "OndaraManager.desktop", entry.content);

  auto run = platform::open_run_key(dir_.path());
  ASSERT_TRUE(run);
  auto value = run->query_value("OndaraManager");
  // Two layers: the outer result says whether the query worked, the inner optional whether the
  // entry exists.
  ASSERT_TRUE(value);
  auto approval = platform::open_approval_key(dir_.path());
  ASSERT_TRUE(approval);
  auto bytes = approval->query_bytes("OndaraManager");
  ASSERT_TRUE(bytes);

  if (!entry.run_type) {
    EXPECT_FALSE(*value);
    EXPECT_FALSE(*bytes);
    return;
  }
  ASSERT_TRUE(*value);
  EXPECT_EQ((*value)->type, *entry.run_type);
  // Only text values have their data compared; for an entry without a usable Exec just the type
  // kRegBinary is checked.
  if (entry.run_type == kRegSz) {
    EXPECT_EQ((*value)->data, entry.run_data);
  }
  ASSERT_TRUE(*bytes);
  ASSERT_EQ((*bytes)->size(), 12u);
  // The first four bytes are left out. The other eight are all zero unless the entry is switched
  // off.
  bool tail_zero =
      std::all_of((*bytes)->begin() + 4, (*bytes)->end(), [](auto b) { return b == 0; });
  EXPECT_EQ(tail_zero, !entry.switched_off);
}

// Exec and Hidden count only in the [Desktop Entry] group, so Hidden=true under another group does
// not switch the entry off. Exec[de] is a different key from Exec. Spaces around the equals sign
// and at the end of the line are dropped, as is the carriage return, and a commented Exec is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Entries, AutostartKeys,
    testing::Values(
        Entry{"NoEntry", "", std::nullopt, "", false},
        Entry{"Enabled", "[Desktop Entry]\nType=Application\nExec=/opt/ondara/manager\n", kRegSz,
              "/opt/ondara/manager", false},
        Entry{"SpacesAroundEquals", "[Desktop Entry]\nExec = other-program --x \n", kRegSz,
              "other-program --x", false},
        Entry{"Hidden", "[Desktop Entry]\nExec=m\nHidden=true\n", kRegSz, "m", true},
        Entry{"GnomeDisabled", "[Desktop Entry]\nExec=m\nX-GNOME-Autostart-enabled=false\n", kRegSz,
              "m", true},
        Entry{"GnomeEnabled",
              "[Desktop Entry]\nExec=m\nX-GNOME-Autostart-enabled=true\nHidden=false\n", kRegSz,
              "m", false},
        Entry{"NoExec", "[Desktop Entry]\nType=Application\n", kRegBinary, "", false},
        Entry{"ExecInAnotherGroup",
              "[Desktop Entry]\nName=x\n[Desktop Action y]\nExec=m\nHidden=true\n", kRegBinary, "",
              false},
        Entry{"LocalisedExecOnly", "[Desktop Entry]\nExec[de]=m\n", kRegBinary, "", false},
        Entry{"CommentsAndCrlf", "# Exec=no\r\n[Desktop Entry]\r\nExec=m\r\nHidden=true\r\n",
              kRegSz, "m", true}),
    [](const auto& info) { return info.param.description; });

TEST(AutostartFolder, MissingFolderIsAnEmptyKey) {
  test_support::TempDir dir;
  // Several levels of the path are missing, and opening still succeeds.
  auto run = platform::open_run_key(dir.path() / "no" / "such" / "autostart");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->query_value("OndaraManager").value(), std::nullopt);
  auto approval = platform::open_approval_key(dir.path() / "missing");
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->query_bytes("OndaraManager").value(), std::nullopt);
}

TEST(AutostartFolder, FolderThatCannotBeReadFailsToOpen) {
  test_support::TempDir dir;
  // A regular file stands where the folder should be, which gives ENOTDIR, unlike a path that does
  // not exist.
  auto file = test_support::write_file(dir.path() / "autostart", "not a folder");
  EXPECT_EQ(platform::open_run_key(file).error().code, ENOTDIR);
  EXPECT_EQ(platform::open_approval_key(file).error().code, ENOTDIR);
}

TEST(AutostartFolder, EntryThatCannotBeReadFailsTheQuery) {
  test_support::TempDir dir;
  // A folder under the entry's name can be found but not read as a file, so opening the key
  // succeeds and the query fails.
  std::filesystem::create_directory(dir.path() / "OndaraManager.desktop");
  auto run = platform::open_run_key(dir.path());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->query_value("OndaraManager").error().code, EISDIR);
  auto approval = platform::open_approval_key(dir.path());
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->query_bytes("OndaraManager").error().code, EISDIR);
  // None of these is a plain file name, so the query refuses them with EINVAL instead of reporting
  // a missing value.
  for (std::string_view name : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(run->query_value(name).error().code, EINVAL) << name;
  }
}

TEST(AutostartFolder, DefaultFolderIsInTheProfileFolder) {
  auto profile = platform::profile_folder();
  ASSERT_TRUE(profile);
  EXPECT_EQ(platform::default_autostart_dir(), *profile / ".config" / "autostart");
}

}  // namespace
