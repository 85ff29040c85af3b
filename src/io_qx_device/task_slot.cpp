#include "io_qx_device/task_slot.hpp"

#include <cassert>
#include <utility>

namespace io_qx_device {

TaskSlot new_task_slot() {
  return runtime::make_shared_cell(GroupTask{});
}

runtime::Task<bool> is_running(const TaskSlot& slot) {
  const auto task = co_await slot->read();
  co_return *task && !(*task)->is_finished();
}

runtime::Task<void> abort_and_wait(GroupTask task) {
  if (!task) co_return;
  task->abort();
  co_await wait_for_end(task);
}

runtime::Task<void> abort_task(const TaskSlot& slot) {
  GroupTask task;
  {
    auto guard = co_await slot->write();
    task = std::exchange(*guard, nullptr);
    if (task) task->abort();
  }
  if (task) co_await wait_for_end(task);
}

runtime::Task<void> replace_task(const TaskSlot& slot, const TaskGroup& group,
                                 runtime::Task<void> body) {
  auto guard = co_await slot->write();
  const auto older = std::exchange(*guard, nullptr);
  co_await abort_and_wait(older);
  // The slot's one live task: the older one has ended before the next starts.
  assert(!older || older->is_finished());
  *guard = group.spawn(std::move(body));
}

}  // namespace io_qx_device
