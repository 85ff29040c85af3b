/*
 * Pins three small functions on plain values: the text key made from a device's two ids, the
 * vendor command read from an input report, and the light mode read from a reply. Bytes that are
 * missing or unknown give Other instead of an error.
 */
#include "io_qx_device/device_records.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace io_qx_device {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Four digits are a minimum and not a limit: 0xC5 is padded to 00C5, while 0x1A2B3 keeps all five
// digits.
TEST(DeviceKey, WritesBothIdsInUpperCaseHexOfAtLeastFourDigits) {
  EXPECT_EQ(device_key(0x1A2B, 0xC5), "(1A2B|00C5)");
  EXPECT_EQ(device_key(0x4D9, 0xA0F), "(04D9|0A0F)");
  EXPECT_EQ(device_key(0x1A2B3, 0x1), "(1A2B3|0001)");
  EXPECT_EQ(device_key(0xFFFFFFFF, 0), "(FFFFFFFF|0000)");
}

// The lead byte is left out so that each row can be run behind more than one.
struct CommandCase {
  Bytes after_lead;
  VendorCommand command;
};

TEST(DecodeVendorCommand, ReadsTheThreeBytesAfterAnyLeadByte) {
  // First bytes 0x04 to 0x07 and 0x08 to 0x0B choose their command whatever the next two hold.
  // 0x0F and 0x0D need exact values there: 0x0F 0x00 0x00 is Stop, but 0x0F 0x00 0x01 is Other.
  // Rows cut short give Other, and bytes after the third are ignored.
  const std::vector<CommandCase> cases{
      {{0x0F, 0x00, 0x00}, VendorCommand::Stop},
      {{0x0F, 0x01, 0x00}, VendorCommand::Start},
      {{0x0F, 0x00, 0x01}, VendorCommand::Other},
      {{0x04, 0x00, 0x00}, VendorCommand::ChengeLight},
      {{0x05, 0xFF, 0x12}, VendorCommand::ChengeLight},
      {{0x06, 0x77, 0x88}, VendorCommand::ChengeLight},
      {{0x07, 0x01, 0x01}, VendorCommand::ChengeLight},
      {{0x08, 0x00, 0x00}, VendorCommand::ChengeSideLight},
      {{0x09, 0x10, 0x00}, VendorCommand::ChengeSideLight},
      {{0x0A, 0x00, 0x20}, VendorCommand::ChengeSideLight},
      {{0x0B, 0xFF, 0xFF}, VendorCommand::ChengeSideLight},
      {{0x0D, 0x00, 0x00}, VendorCommand::Reset},
      {{0x0D, 0x01, 0x00}, VendorCommand::Other},
      {{0x0C, 0x00, 0x00}, VendorCommand::Other},
      {{0x03, 0x00, 0x00}, VendorCommand::Other},
      {{0x0F, 0x01, 0x00, 0x99, 0x99}, VendorCommand::Start},
      {{0x0F, 0x00}, VendorCommand::Other},
      {{0x0D}, VendorCommand::Other},
      {{}, VendorCommand::Other},
  };
  // The same rows must decode alike behind both leads, which shows that the lead does not affect
  // the result.
  for (const std::uint8_t lead : {std::uint8_t{0x05}, std::uint8_t{0x66}}) {
    for (const auto& c : cases) {
      Bytes report{lead};
      report.insert(report.end(), c.after_lead.begin(), c.after_lead.end());
      SCOPED_TRACE(shared::debug(report));
      EXPECT_EQ(decode_vendor_command(report), c.command);
    }
  }
  // Here even the lead is missing, unlike the empty row above, which still has one.
  EXPECT_EQ(decode_vendor_command(Bytes{}), VendorCommand::Other);
}

// 0x15 means Screen and 0x16 Music; byte 0 is not checked and a third byte does not count. Another
// value, a reply without byte 1 or no reply at all gives Other.
TEST(LightModeFromReply, ReadsByteOne) {
  using Answer = std::optional<Bytes>;
  EXPECT_EQ(light_mode_from_reply(Answer(Bytes{0x87, 0x15})), LightMode::Screen);
  EXPECT_EQ(light_mode_from_reply(Answer(Bytes{0x87, 0x16, 0x15})), LightMode::Music);
  EXPECT_EQ(light_mode_from_reply(Answer(Bytes{0x87, 0x17})), LightMode::Other);
  EXPECT_EQ(light_mode_from_reply(Answer(Bytes{0x00, 0x15})), LightMode::Screen);
  EXPECT_EQ(light_mode_from_reply(Answer(Bytes{0x87})), LightMode::Other);
  EXPECT_EQ(light_mode_from_reply(Answer(Bytes{})), LightMode::Other);
  EXPECT_EQ(light_mode_from_reply(std::nullopt), LightMode::Other);
}

}  // namespace
}  // namespace io_qx_device
