/*
 * Runs the simulated system information service through run_companion, with its script keys
 * attached.
 */
#include "companion.hpp"
#include "sysstat_service.hpp"

int main() {
  using namespace companions;
  return run_companion<SysstatService>({"sysstat_host.exe", "ONDARA_SYSSTAT_SCRIPT", 3850},
                                       {"GetSystemInfo"}, add_sysstat_keys);
}
