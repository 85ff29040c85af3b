/*
 * Runs HidService through run_companion, handing over its method names and script keys.
 */
#include "companion.hpp"
#include "hid_service.hpp"

int main() {
  using namespace companions;
  return run_companion<HidService>({"hidbridge_host.exe", "ONDARA_HIDBRIDGE_SCRIPT", 3838},
                                   {kHidMethods.begin(), kHidMethods.end()}, add_hid_keys);
}
