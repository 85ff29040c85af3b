/*
 * Checks the system facts the platform layer reports: the version class, the user's profile folder
 * and the text of error codes.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/os_error.hpp"

namespace {

TEST(OsVersionClass, ModernSystemsAreClassZeroOlderOnesOneAndFailuresThree) {
  struct Case {
    std::optional<std::uint32_t> major;
    std::uint8_t expected;
  };
  // The boundary lies between 9 and 10: 10 and above give 0, 1 to 9 give 1, and both 0 and a
  // missing version give 3.
  for (const Case& c : {Case{10, 0}, Case{11, 0}, Case{4294967295u, 0}, Case{9, 1}, Case{6, 1},
                        Case{1, 1}, Case{0, 3}, Case{std::nullopt, 3}}) {
    // 12345 only labels the missing version in a failure message.
    EXPECT_EQ(platform::os_version_class(c.major), c.expected) << c.major.value_or(12345);
  }
  EXPECT_EQ(platform::os_version_class(platform::os_major_version()), 0);
}

TEST(ProfileFolder, IsTheHomeOfThePasswordDatabase) {
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(platform::profile_folder(), std::filesystem::path(entry->pw_dir));
}

TEST(OsError, TextIsTheSystemMessageAndTheCode) {
  EXPECT_EQ(platform::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::OsError{13}.text(), "Permission denied (os error 13)");
  EXPECT_EQ(platform::os_error_text(99999), "Unknown error 99999 (os error 99999)");
  // Set directly before the call, because later library calls may overwrite errno.
  errno = EPERM;
  EXPECT_EQ(platform::last_os_error(), platform::OsError{EPERM});
}

}  // namespace
