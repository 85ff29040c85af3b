/*
 * Runs the beat companion on port 3839, with StreamData open to scripted failures.
 */
#include "beat_service.hpp"
#include "companion.hpp"

int main() {
  using namespace companions;
  return run_companion<BeatService>({"beat_host.exe", "ONDARA_BEAT_SCRIPT", 3839}, {"StreamData"},
                                    add_beat_keys);
}
