// Names the calling thread as ps, top -H and /proc show it, so that a look
// at the running daemon tells its threads apart (which one spends the CPU,
// which one is stuck). The kernel keeps at most 15 bytes of it.
#pragma once

namespace bindle {

void NameThisThread(const char* name);

}  // namespace bindle
