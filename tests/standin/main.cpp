// bindle-standin: the stand-in service as a program, for the demo and for
// black-box tests. Prints "listening on <url>" once it serves, appends every
// request to --record as a JSON line, and stops cleanly on SIGINT or SIGTERM,
// printing what it saw as one JSON line ("traffic {...}") on the way out.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "standin/standin.h"

namespace {

using namespace bindle::standin;

constexpr const char kUsage[] =
    "usage: bindle-standin [--host ADDR] [--port N] [--https] [--access-token T] [--refresh-token T]\n"
    "                      [--resolve found|none] [--record FILE] [--callback-host HOST]\n"
    "                      [--keep-alive-max N]\n"
    "                      [--mode script|http-error|revoked|graphql-errors|html|slow|drip|endless|truncated]\n";

// The answer a --mode gives every request, in force before the port opens:
// a client that connects as soon as it can must never meet a scripted answer.
bool ApplyMode(Options& options, std::string_view mode) {
  using std::chrono::milliseconds;
  if (mode == "script") return true;
  if (mode == "http-error") {
    options.answer_for_all = HttpError(500, "stand-in: internal error");
  } else if (mode == "revoked") {
    // The account signed out elsewhere: every token it was given is refused.
    options.answer_for_all = HttpError(401, "stand-in: token not accepted");
  } else if (mode == "graphql-errors") {
    options.answer_for_all = GraphqlErrors({"stand-in: request refused"});
  } else if (mode == "html") {
    options.answer_for_all = HtmlPage();
  } else if (mode == "slow") {
    options.answer_for_all = SlowHeaders("{\"data\":null}", milliseconds(60000));
  } else if (mode == "drip") {
    options.answer_for_all = Drip("{\"data\":null}", milliseconds(5000));
  } else if (mode == "endless") {
    options.answer_for_all = Endless();
  } else if (mode == "truncated") {
    options.answer_for_all = Truncated("{\"data\":");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.keep_requests = false;  // the record file holds them
  std::string mode = "script";
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--https") {
      options.scheme = Scheme::kHttps;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (flag == "--host") {
      options.host = value;
    } else if (flag == "--access-token") {
      options.access_token = value;
    } else if (flag == "--refresh-token") {
      options.refresh_token = value;
    } else if (flag == "--resolve") {
      options.resolve_books = value != "none";
    } else if (flag == "--record") {
      options.record_path = value;
    } else if (flag == "--callback-host") {
      options.callback_host = value;
    } else if (flag == "--keep-alive-max") {
      options.keep_alive_max_requests = std::atoi(value.c_str());
    } else if (flag == "--mode") {
      mode = value;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }

  // Signals are taken by sigwait below; blocking them first keeps every
  // server thread (which inherits the mask) from being interrupted.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (!ApplyMode(options, mode)) {
    std::cerr << kUsage;
    return 2;
  }
  auto started = StandIn::Start(options);
  if (!started) {
    std::cerr << "bindle-standin: " << started.error().Text() << "\n";
    return 1;
  }
  std::unique_ptr<StandIn> standin = std::move(*started);
  std::cout << "listening on " << standin->BaseURL() << std::endl;
  if (options.scheme == Scheme::kHttps) std::cout << "certificate " << standin->CertificatePath() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  standin->Stop();
  TrafficStats stats = standin->Stats();
  std::printf(
      "traffic {\"connections\": %ld, \"tls_handshakes\": %ld, \"tls_resumed\": %ld, \"requests\": %ld, "
      "\"request_bytes\": %ld, \"response_bytes\": %ld, \"handling_seconds\": %.6f}\n",
      stats.connections, stats.tls_handshakes, stats.tls_resumed, stats.requests, stats.request_bytes,
      stats.response_bytes, stats.handling_seconds);
  std::cout << "stopped" << std::endl;
  return 0;
}
