#include "web/listener.h"

#include <sys/socket.h>

namespace bindle::web {

void ConfigureListener(httplib::Server& server, ListenerOptions options) {
  server.set_keep_alive_timeout(options.keep_alive_seconds);
  server.set_keep_alive_max_count(options.keep_alive_max_requests);
  server.set_read_timeout(options.read_timeout_seconds, 0);
  server.set_write_timeout(options.write_timeout_seconds, 0);
  server.set_payload_max_length(options.max_body_bytes);
  const WorkerPoolOptions workers = options.workers;
  server.new_task_queue = [workers] { return new WorkerPool(workers); };
}

void WidenListenBacklog(int listen_fd, int backlog) {
  // listen() on a listening socket only changes its backlog.
  if (listen_fd >= 0) (void)::listen(listen_fd, backlog);
}

}  // namespace bindle::web
