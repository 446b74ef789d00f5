// The allocator's hold on memory the daemon has freed.
#pragma once

namespace bindle {

// Hands the free pages of every malloc arena back to the system. glibc keeps
// freed memory for reuse; after a sync pass that is megabytes the daemon
// will not need for the next quarter of an hour. Costs a walk of the free
// lists (well under a millisecond here); safe from any thread.
void ReleaseFreeHeap();

}  // namespace bindle
