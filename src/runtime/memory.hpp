#pragma once

namespace runtime {

// Asks for the heap's free pages to go back to the system a moment from now,
// on the blocking pool, so that a burst of connections or a large reply does
// not keep the process big after it has ended. Requests that come before the
// trim runs share it. Does nothing without a live runtime.
void trim_free_memory_soon();

}  // namespace runtime
