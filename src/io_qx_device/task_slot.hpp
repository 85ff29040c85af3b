#pragma once

#include "io_qx_device/task_group.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace io_qx_device {

// A device's field for one of its tasks: the member of its group last stored
// there (null: none yet, or taken out), behind a lock of its own that the
// device's task copies share. A slot holds at most one task that has not
// ended.
using TaskSlot = runtime::Shared<GroupTask>;

TaskSlot new_task_slot();

// True while the slot holds a task that has not ended.
runtime::Task<bool> is_running(const TaskSlot& slot);

// Aborts `task`, if any, and waits for its end as wait_for_end does.
runtime::Task<void> abort_and_wait(GroupTask task);

// Takes the task out of `slot` and aborts it under the slot's write lock,
// then waits, with the lock released, until it has ended.
runtime::Task<void> abort_task(const TaskSlot& slot);

// Under the slot's write lock: ends the task there, if any, then spawns
// `body` in `group` and stores it.
runtime::Task<void> replace_task(const TaskSlot& slot, const TaskGroup& group,
                                 runtime::Task<void> body);

}  // namespace io_qx_device
