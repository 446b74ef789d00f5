#include "base/thread_name.h"

#include <sys/prctl.h>

namespace bindle {

// prctl rather than pthread_setname_np: the same on every kernel and C
// library the readers ship, and a refusal changes nothing else.
void NameThisThread(const char* name) { (void)::prctl(PR_SET_NAME, name, 0, 0, 0); }

}  // namespace bindle
