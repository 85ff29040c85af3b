/*
 * Sorts a major version into its class; 6, for example, gives 1.
 */
#include "platform/system.hpp"

namespace platform {

std::uint8_t os_version_class(std::optional<std::uint32_t> major) {
  if (!major || *major == 0) return 3;
  return *major >= 10 ? 0 : 1;
}

}  // namespace platform
