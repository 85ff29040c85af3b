/*
 * Keeps one mutex-guarded list of pidfds for the whole program. Nothing here waits for the
 * children: each sweep checks them without blocking, so an ended child stays a zombie until the
 * next sweep.
 */
#include "platform/linux/reaper.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

namespace {

struct Adopted {
  std::mutex mutex;
  std::vector<int> pidfds;
};

Adopted& adopted() {
  static Adopted instance;
  return instance;
}

// True once the child is gone: reaped now, or by someone else before.
bool reaped(int pidfd) {
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) return true;
  return info.si_pid != 0;
}

}  // namespace

void adopt_unreaped_child(int pidfd) {
  std::lock_guard lock(adopted().mutex);
  adopted().pidfds.push_back(pidfd);
}

void reap_adopted_children() {
  std::lock_guard lock(adopted().mutex);
  std::erase_if(adopted().pidfds, [](int pidfd) {
    // A child that still runs keeps its place and its open descriptor for a later sweep.
    if (!reaped(pidfd)) return false;
    ::close(pidfd);
    return true;
  });
}

}  // namespace platform
