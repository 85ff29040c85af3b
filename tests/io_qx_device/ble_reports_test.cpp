/*
 * Pins the byte layout of BLE reports in both directions, using plain functions and no device.
 * Outgoing data is built without a report id, while incoming reports carry theirs in byte 0 and
 * are sorted by byte 1. The payload of a sorted reply is the form from which the device id is then
 * read.
 */
#include "io_qx_device/ble_reports.hpp"

#include <gtest/gtest.h>

#include <string>

#include "io_qx_device/codec.hpp"
#include "shared/debug_form.hpp"

namespace {

using namespace io_qx_device;
using Bytes = std::vector<std::uint8_t>;

std::vector<float> levels(int count) {
  std::vector<float> values;
  for (int i = 0; i < count; ++i) values.push_back(static_cast<float>(i % 7) + 0.5F);
  return values;
}

TEST(BleReports, EveryWriteCarriesTheseExactBytes) {
  const Bytes colour{0x10, 0x20, 0x30};
  struct Case {
    std::string name;
    Bytes data;
    Bytes expected;
  };
  // Queries are 0x55 followed by a nine-byte frame whose byte 7 is the checksum, such as 0xFF -
  // 0x8F = 0x70. Light reports have no checksum. Music levels go two to a byte with the first in
  // the low half: 0, 1 gives 0x10 and 6, 0 gives 0x06. With 21 levels the last 6 has no partner
  // and is left out.
  const std::vector<Case> cases{
      {"init", ble_init_report(), {0x77}},
      {"ID query",
       ble_command_report({0x8F}, kChecksumByte7),
       {0x55, 0x8F, 0, 0, 0, 0, 0, 0, 0x70, 0}},
      {"light-mode query",
       ble_command_report({0x87}, kChecksumByte7),
       {0x55, 0x87, 0, 0, 0, 0, 0, 0, 0x78, 0}},
      {"screen colour", ble_screen_report(colour), {0x56, 0x0C, 0x0E, 0x10, 0x20, 0x30}},
      {"no colour yet", ble_screen_report({}), {0x56, 0x0C, 0x0E}},
      {"22 music levels",
       ble_music_report(levels(22)),
       {0x56, 0x0C, 0x0D, 0x10, 0x32, 0x54, 0x06, 0x21, 0x43, 0x65, 0x10, 0x32, 0x54, 0x06}},
      {"21 music levels drop the odd last",
       ble_music_report(levels(21)),
       {0x56, 0x0C, 0x0D, 0x10, 0x32, 0x54, 0x06, 0x21, 0x43, 0x65, 0x10, 0x32, 0x54}},
      {"one music level", ble_music_report(levels(1)), {0x56, 0x0C, 0x0D}},
      {"no music yet", ble_music_report({}), {0x56, 0x0C, 0x0D}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.data, c.expected);
  }
}

TEST(BleReports, InputReportsAreSortedByTheirSecondByte) {
  using Kind = BleInput::Kind;
  using shared::VendorCommand;
  struct Case {
    Bytes report;
    Kind kind;
    Bytes payload;
    VendorCommand command;
  };
  // Only a reply fills the payload, with what follows 0x55, and only a vendor report can give a
  // command other than Other. A vendor report one byte short keeps its kind but decodes to Other.
  // Bytes after 0x77 or 0x88 are not needed, and an extra one does not change the kind.
  const std::vector<Case> cases{
      {{}, Kind::too_short, {}, VendorCommand::Other},
      {{0x06}, Kind::too_short, {}, VendorCommand::Other},
      {{0x06, 0x55}, Kind::reply, {}, VendorCommand::Other},
      {{0x06, 0x55, 0x8F, 0x31, 0x01, 0, 0},
       Kind::reply,
       {0x8F, 0x31, 0x01, 0, 0},
       VendorCommand::Other},
      {{0x06, 0x66, 0x0F, 0x00, 0x00}, Kind::vendor, {}, VendorCommand::Stop},
      {{0x06, 0x66, 0x0F, 0x01, 0x00}, Kind::vendor, {}, VendorCommand::Start},
      {{0x06, 0x66, 0x05, 0x00, 0x00}, Kind::vendor, {}, VendorCommand::ChengeLight},
      {{0x06, 0x66, 0x0A, 0x00, 0x00}, Kind::vendor, {}, VendorCommand::ChengeSideLight},
      {{0x06, 0x66, 0x0D, 0x00, 0x00}, Kind::vendor, {}, VendorCommand::Reset},
      {{0x06, 0x66, 0x0F, 0x01}, Kind::vendor, {}, VendorCommand::Other},
      {{0x06, 0x77}, Kind::ready, {}, VendorCommand::Other},
      {{0x06, 0x88, 0x01}, Kind::not_ready, {}, VendorCommand::Other},
      {{0x06, 0x56, 0x0C}, Kind::other, {}, VendorCommand::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.report));
    const auto input = classify_ble_report(c.report);
    EXPECT_EQ(input.kind, c.kind);
    EXPECT_EQ(input.payload, c.payload);
    EXPECT_EQ(input.command, c.command) << shared::debug(input.command);
  }
}

// The four bytes are little-endian, so 78 56 34 12 reads as 0x12345678. Byte 0 is not checked, as
// the 0x00 case shows, and a sixth byte is ignored. Four bytes, an empty reply or no reply give no
// id.
TEST(BleReports, TheIdIsInBytesOneToFourOfAReplyOfFiveOrMore) {
  EXPECT_EQ(ble_id_from_reply(Bytes{0x8F, 0x31, 0x01, 0x00, 0x00}), 305U);
  EXPECT_EQ(ble_id_from_reply(Bytes{0x00, 0x78, 0x56, 0x34, 0x12, 0xFF}), 0x12345678U);
  EXPECT_EQ(ble_id_from_reply(Bytes{0x8F, 0x31, 0x01, 0x00}), std::nullopt);
  EXPECT_EQ(ble_id_from_reply(Bytes{}), std::nullopt);
  EXPECT_EQ(ble_id_from_reply(std::nullopt), std::nullopt);
}

}  // namespace
