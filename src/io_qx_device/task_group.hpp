#pragma once

#include <cstddef>
#include <memory>

#include "runtime/task.hpp"

namespace io_qx_device {

// One task of a device's group as the device's fields hold it: copies refer
// to the same task.
using GroupTask = std::shared_ptr<const runtime::JoinHandle<void>>;

// Every task that one device spawns, whoever spawns it. stop() aborts them
// all and waits until each has ended; a task spawned while a stop runs is
// aborted at once and waited for as well, so no task of the device outlives
// the stop. The device and its task copies share one group.
class TaskGroup {
 public:
  TaskGroup();

  // Spawns `body` on the current runtime as a member of the group.
  GroupTask spawn(runtime::Task<void> body) const;

  // Aborts every member and returns once each has ended. A stop that is
  // cancelled still waits for that end before it gives up, so it never
  // leaves a member running behind it.
  runtime::Task<void> stop() const;

  // Members that have not ended yet (for diagnosis and tests).
  std::size_t running() const;

 private:
  struct Members;
  std::shared_ptr<Members> members_;
};

// Waits until `task`, aborted, has ended, so that it can do nothing more once
// this returns; a cancelled waiter still waits for that end, then gives up.
runtime::Task<void> wait_for_end(const GroupTask& task);

}  // namespace io_qx_device
