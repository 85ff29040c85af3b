#pragma once

#include <memory>
#include <optional>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace io_qx_device {

// A device's field for the handle of one of its tasks: its own lock, shared
// with the device's task copies.
using TaskSlot = std::shared_ptr<runtime::RwLock<std::optional<runtime::JoinHandle<void>>>>;

TaskSlot new_task_slot();

// True while the slot holds the handle of a task that has not ended.
runtime::Task<bool> is_running(const TaskSlot& slot);

// Waits until the aborted task of `handle` has ended, so that it can do
// nothing more once this returns; a cancelled waiter still waits for that end
// before it gives up.
runtime::Task<void> wait_for_end(const runtime::JoinHandle<void>& handle);

// Aborts the task, if any, and waits for its end as wait_for_end does.
runtime::Task<void> abort_and_wait(std::optional<runtime::JoinHandle<void>> handle);

// Takes the handle out of `slot` and aborts its task under the slot's write
// lock, then waits, with the lock released, until the task has ended.
runtime::Task<void> abort_task(const TaskSlot& slot);

// Under the slot's write lock: ends the task there, if any, then spawns
// `body` and stores its handle, so that the slot never holds two live tasks.
runtime::Task<void> replace_task(const TaskSlot& slot, runtime::Task<void> body);

}  // namespace io_qx_device
