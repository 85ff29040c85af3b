/*
 * Checks the functions that build and read the dongle's reports, without a device or a bridge. The
 * tests run tables of inputs and expected results for outgoing bytes, status replies, IDs and the
 * choice of the light's target. The bytes here carry no report id, so a command or lead byte is at
 * index 0.
 */
#include "io_qx_device/dongle_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_qx_device/codec.hpp"

namespace {

using io_qx_device::Bytes;
using io_qx_device::DongleTarget;
using io_qx_device::SlotStatus;
using shared::LightMode;

TEST(DongleWire, ReportsOfTheHandshakeAndTheLightCarryTheseBytes) {
  std::vector<float> levels22(22, 3.0F);
  std::vector<float> levels21(21, 5.0F);
  // A first level that differs from the second shows the packing order: 1 and 3 become 0x31, so
  // the earlier level takes the low four bits.
  levels22[0] = 1.0F;
  struct Case {
    std::string name;
    Bytes bytes;
    Bytes expected;
  };
  // In the query frames the eighth byte is 0xFF minus the command: 0xFF - 0x8F = 0x70 and 0xFF -
  // 0x87 = 0x78. The second byte of a music header is 1 + levels / 2, rounded down: 12 for 22
  // levels, 11 for 21 and 1 for a single level, so an unpaired level is not counted. The screen
  // header stays at 0x08 whatever the colour's length.
  const std::vector<Case> cases = {
      {"status query", io_qx_device::status_query_report(), {0xF7}},
      {"select keyboard", target_selection_report(DongleTarget::Keyboard), {0xF6, 0x0A}},
      {"select mouse", target_selection_report(DongleTarget::Mouse), {0xF6, 0x05}},
      {"select receiver", target_selection_report(DongleTarget::Dongle), {0xF6, 0x0D}},
      {"fetch", io_qx_device::fetch_report(), {0xFC}},
      {"ID query frame", io_qx_device::encode_frame({0x8F}, 0), {0x8F, 0, 0, 0, 0, 0, 0, 0x70, 0}},
      {"light-mode query frame",
       io_qx_device::encode_frame({0x87}, 0),
       {0x87, 0, 0, 0, 0, 0, 0, 0x78, 0}},
      {"empty command frame", io_qx_device::encode_frame({}, 0), {0, 0, 0, 0, 0, 0, 0, 0xFF, 0}},
      {"screen header",
       io_qx_device::screen_light_frame(Bytes{0x10, 0x20, 0x30}).header,
       {0xFE, 0x08}},
      {"screen frame",
       io_qx_device::screen_light_frame(Bytes{0x10, 0x20, 0x30}).frame,
       {0x0E, 0x10, 0x20, 0x30}},
      {"screen header without colour",
       io_qx_device::screen_light_frame(Bytes{}).header,
       {0xFE, 0x08}},
      {"screen frame without colour", io_qx_device::screen_light_frame(Bytes{}).frame, {0x0E}},
      {"music header, 22 levels", io_qx_device::music_light_frame(levels22).header, {0xFE, 0x0C}},
      {"music frame, 22 levels",
       io_qx_device::music_light_frame(levels22).frame,
       {0x0D, 0x31, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}},
      {"music header, 21 levels", io_qx_device::music_light_frame(levels21).header, {0xFE, 0x0B}},
      {"music header, one level", io_qx_device::music_light_frame({4.0F}).header, {0xFE, 0x01}},
      {"music frame, no levels", io_qx_device::music_light_frame({}).frame, {0x0D}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(DongleWire, AStatusReplyGivesBothSlotsAndAShortOneReadsAsAllZero) {
  struct Case {
    Bytes reply;
    SlotStatus keyboard;
    SlotStatus mouse;
  };
  // Bytes 2 and 3 are the first fields of keyboard and mouse, 7 and 9 in the second row. The third
  // row has 2 where the first has 1 in bytes 1 and 6, and that does not count as set for the
  // second and fourth fields. Seven bytes are the minimum: the six-byte reply gives two default
  // slots although its byte 1 is set, and an eighth byte is ignored.
  const std::vector<Case> cases = {
      {{0x05, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01}, {0, true, true, true}, {0, true, false, true}},
      {{0x05, 0x00, 0x07, 0x09, 0x01, 0x01, 0x00},
       {7, false, false, false},
       {9, false, false, false}},
      {{0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF},
       {0, false, true, false},
       {0, false, true, false}},
      {{0x05, 0x01, 0x00, 0x00, 0x00, 0x00}, {}, {}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto [keyboard, mouse] = io_qx_device::read_status(c.reply);
    EXPECT_EQ(keyboard, c.keyboard) << testing::PrintToString(c.reply);
    EXPECT_EQ(mouse, c.mouse) << testing::PrintToString(c.reply);
  }
}

TEST(DongleWire, TheIdIsLittleEndianInAnswerBytesOneToFour) {
  // 0x31 + 0x01 * 256 = 49 + 256 = 305. Byte 0 repeats the command and is skipped, so five bytes
  // are needed and the four-byte answer below gives no ID.
  EXPECT_EQ(io_qx_device::id_from_answer(Bytes{0x8F, 0x31, 0x01, 0x00, 0x00}), 305u);
  // The top byte 0x84 has its high bit set, which would show a sign error in the shifting. The
  // sixth byte is ignored.
  EXPECT_EQ(io_qx_device::id_from_answer(Bytes{0x8F, 0x01, 0x02, 0x03, 0x84, 0x00}), 0x84030201u);
  EXPECT_EQ(io_qx_device::id_from_answer(Bytes{0x8F, 0x31, 0x01, 0x00}), std::nullopt);
}

TEST(DongleWire, TheKeyboardsModeDecidesThenTheMouses) {
  using io_qx_device::DongleLightChoice;
  const auto S = LightMode::Screen;
  const auto M = LightMode::Music;
  const auto O = LightMode::Other;
  struct Case {
    LightMode keyboard;
    LightMode mouse;
    std::optional<DongleLightChoice> choice;
  };
  // Equal modes go to the receiver, so that one light serves both slots. Otherwise the keyboard's
  // mode wins, and the mouse's counts if the keyboard has Other. Two slots with Other give no
  // choice at all.
  const std::vector<Case> cases = {
      {S, S, DongleLightChoice{DongleTarget::Dongle, S}},
      {S, M, DongleLightChoice{DongleTarget::Keyboard, S}},
      {S, O, DongleLightChoice{DongleTarget::Keyboard, S}},
      {M, S, DongleLightChoice{DongleTarget::Keyboard, M}},
      {M, M, DongleLightChoice{DongleTarget::Dongle, M}},
      {M, O, DongleLightChoice{DongleTarget::Keyboard, M}},
      {O, S, DongleLightChoice{DongleTarget::Mouse, S}},
      {O, M, DongleLightChoice{DongleTarget::Mouse, M}},
      {O, O, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(io_qx_device::choose_light(c.keyboard, c.mouse), c.choice)
        << shared::debug(c.keyboard) << " " << shared::debug(c.mouse);
  }
}

}  // namespace
