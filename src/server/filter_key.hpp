#pragma once

#include <string>

#include "ondara_manager.pb.h"

namespace server {

// The key of `filter` in the store "hid_filters_v2": vendor id, product id,
// usage page and usage, each in upper-case hexadecimal of at least four
// digits, then "None" or "Some(n)" for the interface number, e.g.
// "1A2B0C3DFF000001Some(2)".
std::string filter_key(const ondara_manager::OndaraDeviceFilter& filter);

}  // namespace server
