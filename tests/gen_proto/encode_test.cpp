/*
 * Pins the bytes that generated messages serialize to, compared as hex, so that a changed field
 * number, type or presence shows up. The messages are filled through their setters, except one
 * filter that is first decoded from wire bytes to check that its explicit 0 survives.
 */
#include <gtest/gtest.h>

#include <string>

#include "gen_proto/decode.hpp"
#include "hex.hpp"
#include "hid.pb.h"
#include "ondara_manager.pb.h"
#include "screen.pb.h"

namespace gen_proto {
namespace {

using testing::to_hex;
namespace om = ::ondara_manager;

TEST(ProtoEncode, RepliesAreCanonicalProto3) {
  om::GetAutostartResponse autostart;
  EXPECT_EQ(autostart.SerializeAsString(), "");
  autostart.set_enabled(true);
  EXPECT_EQ(to_hex(autostart.SerializeAsString()), "08 01");

  om::GetAllResponse all;
  all.add_items("a");
  // An empty element still takes a key and a length, 0A 00; leaving it out would shorten the list.
  all.add_items("");
  EXPECT_EQ(to_hex(all.SerializeAsString()), "0A 01 61 0A 00");
  all.set_message("m");
  EXPECT_EQ(to_hex(all.SerializeAsString()), "0A 01 61 0A 00 12 01 6D");

  EXPECT_EQ(om::ShutdownResponse().SerializeAsString(), "");

  om::ClientMonitoringResponse item;
  // Calling the mutable accessor is enough to make the empty submessage present.
  item.mutable_client_info();
  EXPECT_EQ(to_hex(item.SerializeAsString()), "0A 00");

  om::KillProcessOnPortResponse killed;
  killed.add_killed_processes();
  EXPECT_EQ(to_hex(killed.SerializeAsString()), "1A 00");
}

TEST(ProtoEncode, StoredFilterKeepsInterfaceNumberZeroAndSignExtendsNegatives) {
  auto decoded = decode<om::OndaraDeviceFilter>(testing::from_hex("30 00"));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->has_interface_number());
  EXPECT_EQ(to_hex(decoded->SerializeAsString()), "30 00");

  om::OndaraDeviceFilter filter;
  filter.set_device_type(static_cast<om::DeviceType>(-1));
  // A negative enum number is sign-extended to 64 bits: nine bytes of 7 bits each, then 01 for the
  // last bit.
  EXPECT_EQ(to_hex(filter.SerializeAsString()), "08 FF FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(om::OndaraDeviceFilter().SerializeAsString(), "");
}

TEST(ProtoEncode, HidRequestsAsTheBridgeExpectsThem) {
  auto request_with = [](std::optional<int> interface_number, std::uint32_t vendor,
                         std::uint32_t product, std::uint32_t usage_page, std::uint32_t usage) {
    hid::StartDeviceMonitoringRequest request;
    auto* f = request.add_filters();
    f->set_vendor_id(vendor);
    f->set_product_id(product);
    f->set_usage_page(usage_page);
    f->set_usage(usage);
    if (interface_number) f->set_interface_number(*interface_number);
    return to_hex(request.SerializeAsString());
  };
  // The usage page 0xFF00 becomes 80 FE 03: 0 + 126 * 128 + 3 * 16384 = 65280.
  EXPECT_EQ(request_with(std::nullopt, 1, 2, 0xFF00, 1), "0A 0A 08 01 10 02 18 80 FE 03 20 01");
  EXPECT_EQ(request_with(0, 1, 2, 0xFF00, 1), "0A 0C 08 01 10 02 18 80 FE 03 20 01 28 00");
  EXPECT_EQ(request_with(-1, 1, 2, 0xFF00, 1),
            "0A 15 08 01 10 02 18 80 FE 03 20 01 28 FF FF FF FF FF FF FF FF FF 01");
  // These four fields are written even at 0 once they are set; the interface number appears only
  // when one was given.
  EXPECT_EQ(request_with(std::nullopt, 0, 0, 0, 0), "0A 08 08 00 10 00 18 00 20 00");

  hid::WriteRequest write;
  EXPECT_EQ(write.SerializeAsString(), "");
  write.set_path("p");
  write.set_data(std::string("\x06\x01", 2));
  EXPECT_EQ(to_hex(write.SerializeAsString()), "0A 01 70 12 02 06 01");
}

TEST(ProtoEncode, ThumbnailRequestLeavesZeroFieldsOut) {
  screen::ThumbnailRequest request;
  request.set_screen_id(1);
  request.set_crop_x(0);
  request.set_crop_y(175);
  request.set_crop_width(2560);
  request.set_crop_height(1089);
  request.set_thumbnail_width(1);
  request.set_thumbnail_height(1);
  // crop_x was set to 0 and is not written, so the keys go from 08 straight to 18. The 175 is AF
  // 01, 47 + 128.
  EXPECT_EQ(to_hex(request.SerializeAsString()), "08 01 18 AF 01 20 80 14 28 C1 08 30 01 38 01");
}

}  // namespace
}  // namespace gen_proto
