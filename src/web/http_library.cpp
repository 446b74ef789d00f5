// The HTTP library's implementation: Debian's cpp-httplib source, split into
// header and implementation as Debian's build splits it, compiled into the
// web library with our flags and with the settings of src/web/CMakeLists.txt
// (no TLS, no compression, the server's limits). Its socket reads, and only
// its, go through the receive budget; the rest of the process calls the C
// library's recv(2).
#include <httplib.h>

#include "web/receive_budget.h"

// Defined once the system headers (through httplib.h) have declared recv, so
// that only the library's own calls below are renamed.
#define recv ::bindle::web::BudgetedReceive
#include <httplib.cc>
