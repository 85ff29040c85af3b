#pragma once

namespace platform {

// Takes over the pidfd of a child of ours that was let go before it ended,
// so that it is reaped, not left as a zombie, once it has ended.
void adopt_unreaped_child(int pidfd);

// Reaps the adopted children that have ended and closes their pidfds.
void reap_adopted_children();

}  // namespace platform
