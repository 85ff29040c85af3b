/*
 * Formats a filter's identity as its store key; an unset interface number gives None, which stays
 * distinct from a set 0, written Some(0).
 */
#include "server/filter_key.hpp"

#include <fmt/format.h>

namespace server {

std::string filter_key(const ondara_manager::OndaraDeviceFilter& filter) {
  const std::string interface_number =
      filter.has_interface_number() ? fmt::format("Some({})", filter.interface_number()) : "None";
  return fmt::format("{:04X}{:04X}{:04X}{:04X}{}", filter.vendor_id(), filter.product_id(),
                     filter.usage_page(), filter.usage(), interface_number);
}

}  // namespace server
