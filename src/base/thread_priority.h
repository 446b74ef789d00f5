// How much of the one core and of the storage the daemon's background work
// may take from the e-reader's own software. A page being drawn must never
// wait for a sync pass, so the pass's thread runs at the lowest priority the
// kernel has, for the CPU and for I/O; what answers a person or the network
// (the web page, mDNS) keeps the process's.
#pragma once

#include "base/result.h"

namespace bindle {

// Moves the calling thread to nice 19 and to the idle I/O class (the lowest
// best-effort level where the idle class is refused). Threads it starts
// afterwards inherit both, so SQLite, the HTTP client and whatever they
// start run there too. Works per thread on every kernel the readers ship
// (2.6.35 on: setpriority takes a thread id, ioprio_set is called by
// number). Errors name the call the kernel refused; the thread then keeps
// what it had for that resource.
Status LowerThisThreadPriority();

}  // namespace bindle
