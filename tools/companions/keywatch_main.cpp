#include "companion.hpp"

// The keyboard monitor serves nothing: the manager only starts and stops it.
int main() {
  using namespace companions;
  StopSignals signals;
  const Companion companion{"keywatch_host.exe", "ONDARA_KEYWATCH_SCRIPT"};
  KeyHandlers keys;
  if (!load_script(companion, keys)) return kExitBadScript;
  return wait_until_stopped(companion, signals);
}
