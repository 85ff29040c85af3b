#include "rpc/base64.hpp"

#include <array>
#include <cstdint>

namespace rpc {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}

constexpr auto kValues = make_values();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" packs to 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decoder::feed(std::string_view text, std::string& out) {
  if (failed_) return false;
  for (char c : text) {
    group_[filled_++] = c;
    if (filled_ == 4 && !flush_group(out, false)) return false;
  }
  return true;
}

bool Base64Decoder::finish(std::string& out) {
  if (failed_) return false;
  if (filled_ == 0) return true;
  return flush_group(out, true);
}

bool Base64Decoder::flush_group(std::string& out, bool at_end) {
  // A group is 2 to 4 characters; "=" may only fill its last one or two.
  int count = filled_;
  // Reset before the checks, since the next character fed must start a new group.
  filled_ = 0;
  int padding = 0;
  // Strips "=" from the end only; one further forward stays in the group and fails the table
  // look-up below.
  while (count > 0 && group_[count - 1] == '=') {
    --count;
    ++padding;
  }
  // At the end, padding may be absent or complete: "TQ" and "TQ==" pass, "TQ=" does not (2 + 1 is
  // not 4).
  bool shape_ok = at_end ? (padding == 0 || count + padding == 4) : true;
  if (count < 2 || padding > 2 || !shape_ok) {
    failed_ = true;
    return false;
  }
  std::uint32_t n = 0;
  for (int i = 0; i < count; ++i) {
    std::int8_t v = kValues[static_cast<unsigned char>(group_[i])];
    if (v < 0) {
      failed_ = true;
      return false;
    }
    // The shifts are 18, 12, 6 and 0, so a short group still fills n from the top: "TQ" gives
    // 0x4D0000, and its one byte is "M".
    n |= static_cast<std::uint32_t>(v) << (18 - 6 * i);
  }
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  if (count >= 3) out.push_back(static_cast<char>((n >> 8) & 0xFF));
  if (count == 4) out.push_back(static_cast<char>(n & 0xFF));
  return true;
}

}  // namespace rpc
