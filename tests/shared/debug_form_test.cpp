/*
 * Checks the text that the shared debug formatting gives for plain values, containers, enums and
 * records. Each case holds the formatted text beside the expected text, so the formatting already
 * runs when the parameter lists are built and the single test body just compares two strings. A
 * new form needs only another entry in one of the lists.
 */
#include "shared/debug_form.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/types.hpp"

namespace {

struct Case {
  std::string form;
  std::string expected;

  // GoogleTest finds this through argument-dependent lookup and names the case by its expected
  // text instead of dumping the bytes of the struct.
  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.expected; }
};

class DebugForm : public testing::TestWithParam<Case> {};

TEST_P(DebugForm, ReadsAsExpected) {
  EXPECT_EQ(GetParam().form, GetParam().expected);
}

// The unsigned 64-bit case is 2^64 - 1, which a signed conversion would turn into -1, and the
// uint8_t 255 must read as a number, not a character. The string with a NUL needs its explicit
// length of 3, as construction from the bare literal would stop after "a". The last raw string
// uses the delimiter x because its text contains a parenthesis followed by a quote, which would
// end a plain one.
INSTANTIATE_TEST_SUITE_P(
    Values, DebugForm,
    testing::Values(
        Case{shared::debug(true), "true"}, Case{shared::debug(false), "false"},
        Case{shared::debug(0), "0"}, Case{shared::debug(-42), "-42"},
        Case{shared::debug(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        Case{shared::debug(std::uint8_t{255}), "255"}, Case{shared::debug(1.0f), "1.0"},
        Case{shared::debug(0.5), "0.5"}, Case{shared::debug(""), "\"\""},
        Case{shared::debug("say \"hi\"\\\n\t\r"), R"("say \"hi\"\\\n\t\r")"},
        Case{shared::debug(std::string("a\0b", 3)), R"("a\0b")"},
        Case{shared::debug(std::optional<int>{}), "None"},
        Case{shared::debug(std::optional<int>{7}), "Some(7)"},
        Case{shared::debug(std::optional<std::string>{"x"}), "Some(\"x\")"},
        Case{shared::debug(std::vector<int>{}), "[]"},
        Case{shared::debug(std::vector<std::string>{"a", "b"}), R"(["a", "b"])"},
        Case{shared::debug(std::vector<std::optional<int>>{1, std::nullopt}), "[Some(1), None]"},
        Case{shared::debug(std::pair{std::string("(1A2B|00C5)"), shared::VendorCommand::Reset}),
             R"x(("(1A2B|00C5)", Reset))x"}));

// Values without an enumerator, here 9 and 200, must read as their number, whereas the named value
// Other reads as its name. The expected names follow the enumerators' spelling letter by letter.
INSTANTIATE_TEST_SUITE_P(
    Enums, DebugForm,
    testing::Values(Case{shared::debug(shared::LightMode::Screen), "Screen"},
                    Case{shared::debug(shared::LightMode::Music), "Music"},
                    Case{shared::debug(shared::LightMode::Other), "Other"},
                    Case{shared::debug(static_cast<shared::LightMode>(9)), "9"},
                    Case{shared::debug(shared::VendorCommand::Start), "Start"},
                    Case{shared::debug(shared::VendorCommand::ChengeLight), "ChengeLight"},
                    Case{shared::debug(shared::VendorCommand::ChengeSideLight), "ChengeSideLight"},
                    Case{shared::debug(shared::VendorCommand::Other), "Other"},
                    Case{shared::debug(static_cast<shared::VendorCommand>(200)), "200"}));

// A record without fields is its bare name, with no braces. The inner record goes through
// raw_field because it is already formatted; field would treat it as a string and put quotes
// around it.
INSTANTIATE_TEST_SUITE_P(
    Records, DebugForm,
    testing::Values(
        Case{shared::DebugStruct("Empty").finish(), "Empty"},
        Case{
            shared::DebugStruct("KillProcessResult")
                .field("success", true)
                .field("message", "No processes found running on port 3838")
                .field("killed_processes", std::vector<int>{})
                .finish(),
            R"(KillProcessResult { success: true, message: "No processes found running on port 3838", killed_processes: [] })"},
        Case{shared::DebugStruct("Outer")
                 .raw_field("inner", shared::DebugStruct("Inner").field("n", 1).finish())
                 .field("id", std::optional<std::uint32_t>{})
                 .finish(),
             "Outer { inner: Inner { n: 1 }, id: None }"},
        Case{shared::debug(shared::VersionInfo{"0.1.6", "6a6a2dd"}),
             R"(VersionInfo { base_version: "0.1.6", git_hash: "6a6a2dd" })"}));

}  // namespace
