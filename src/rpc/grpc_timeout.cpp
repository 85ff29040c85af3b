/*
 * Reads the digits into an integer, picks the unit's length in nanoseconds and multiplies the two,
 * checking for overflow first.
 */
#include "rpc/grpc_timeout.hpp"

#include <cstdint>
#include <limits>

namespace rpc {

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  // With at most eight digits `amount` stays below 100,000,000, so the loop cannot overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::string_view digits = value.substr(0, value.size() - 1);
  std::int64_t amount = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');
  }
  std::int64_t nanos_per_unit = 0;
  switch (value.back()) {
    case 'H':
      nanos_per_unit = 3'600'000'000'000;
      break;
    case 'M':
      nanos_per_unit = 60'000'000'000;
      break;
    case 'S':
      nanos_per_unit = 1'000'000'000;
      break;
    case 'm':
      nanos_per_unit = 1'000'000;
      break;
    case 'u':
      nanos_per_unit = 1'000;
      break;
    case 'n':
      nanos_per_unit = 1;
      break;
    default:
      return std::nullopt;
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Dividing avoids the overflow it tests for. Just hours can get here: 2562047H still fits,
  // 2562048H saturates, while 99999999M is 6e18 and fits.
  if (amount > kMax / nanos_per_unit) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(amount * nanos_per_unit);
}

}  // namespace rpc
