// The web interface's HTTP server: the library's server with each connection
// read under a ReceiveBudget of its own. The budget is made when a worker
// starts serving the connection and dropped when the connection closes; the
// server's own request loop tells it where each request begins and where its
// headers end, so the library's handlers and logger stay free for the
// pages.
#pragma once

#include <httplib.h>

#include "base/clock.h"
#include "web/receive_budget.h"

namespace bindle::web {

class BudgetedServer : public httplib::Server {
 public:
  BudgetedServer() = default;

  // What each connection may send; none by default. Call before listening.
  // `clock` times the phases and must outlive the server.
  void SetReceiveLimits(ReceiveLimits limits, const base::Clock& clock);

 private:
  // Serves the connection's requests one after the other, as the library
  // does, with the budget marking each request's phases.
  bool process_and_close_socket(socket_t sock) override;

  ReceiveLimits limits_{};
  const base::Clock* clock_ = &base::SystemClock();
};

}  // namespace bindle::web
