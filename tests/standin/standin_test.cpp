#include "standin/standin.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "graphql/client.h"
#include "graphql/request_body.h"

// POSIX leaves this declaration to the program; the child is spawned with the same environment.
extern char** environ;

namespace bindle::standin {
namespace {

TEST(StandIn, ConnectPageSendsTheBrowserBackWithBothTokens) {
  Options options;
  options.access_token = "a1.b-c_d";
  options.refresh_token = "r2";
  auto standin = StandIn::Start(options);
  ASSERT_TRUE(standin) << standin.error().Text();
  httplib::Client browser("127.0.0.1", (*standin)->port());

  // The callback is percent-encoded so it travels as one parameter value; the server decodes it
  // before building the redirect.
  auto res = browser.Get("/connect?callback=http%3A%2F%2Fbindle-kobo%3A5626%2Fcallback");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"),
            "http://bindle-kobo:5626/callback?access_token=a1.b-c_d&refresh_token=r2");

  auto missing = browser.Get("/connect");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  // The refused request counts too, because it is recorded before its callback is checked.
  EXPECT_EQ((*standin)->Requests().size(), 2u);
}

TEST(StandIn, ConnectPageCanSendTheBrowserToAnotherHost) {
  Options options;
  options.callback_host = "localhost";
  auto standin = StandIn::Start(options);
  ASSERT_TRUE(standin) << standin.error().Text();
  httplib::Client browser("127.0.0.1", (*standin)->port());

  auto res = browser.Get("/connect?callback=http%3A%2F%2Fbindle-kobo%3A5626%2Fcallback");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Location"),
            "http://localhost:5626/callback?access_token=standin-access-token&refresh_token=standin-refresh-token");
}

TEST(StandIn, CountsConnectionsAndHandshakesOverHttps) {
  Options options;
  options.scheme = Scheme::kHttps;
  auto standin = StandIn::Start(options);
  ASSERT_TRUE(standin) << standin.error().Text();
  graphql::ClientOptions trusting;
  // The certificate signs itself, so it serves as its own CA bundle.
  trusting.ca_bundle = (*standin)->CertificatePath();
  graphql::BookFilter filter;
  filter.title = "Dune";
  graphql::Client client((*standin)->GraphqlURL(), trusting);
  // Three calls through one client should share a connection and the second client opens its own:
  // two connections, four requests.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.ResolveBook("token", filter));
  graphql::Client second((*standin)->GraphqlURL(), trusting);
  ASSERT_TRUE(second.ResolveBook("token", filter));

  TrafficStats stats = (*standin)->Stats();
  EXPECT_EQ(stats.connections, 2);
  EXPECT_EQ(stats.tls_handshakes, 2);
  EXPECT_EQ(stats.requests, 4);
  EXPECT_GT(stats.request_bytes, 0);
  EXPECT_GT(stats.response_bytes, 0);
}

// The program as make demo runs it: serves the default script, records each
// request as a JSON line and stops cleanly on SIGTERM.
TEST(StandInProgram, ServesRecordsAndStopsOnSigterm) {
  std::string program = BINDLE_STANDIN_PROGRAM;
  std::string record = (std::filesystem::temp_directory_path() / ("standin-record-" + std::to_string(getpid()))).string();
  // The program appends to its record, so a leftover file would spoil the line count below.
  std::filesystem::remove(record);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {program, "--record", record, "--access-token", "fresh-access"};
  std::vector<char*> argv;
  // argv points into the strings in args, so args must not change or go away before the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that dies early gives fgets an end of file instead
  // of a wait without end.
  close(out[1]);

  FILE* output = fdopen(out[0], "r");
  char line[256] = {};
  // Blocks until the program has printed its address, which it does only once it is serving, so no
  // sleep or retry is needed.
  ASSERT_NE(fgets(line, sizeof line, output), nullptr);
  std::string listening = line;
  ASSERT_EQ(listening.rfind("listening on http://127.0.0.1:", 0), 0u) << listening;
  std::string base = listening.substr(std::string("listening on ").size());
  base.pop_back();  // the line feed

  {
    auto client = graphql::NewClient(base + "/graphql");
    auto tokens = client->RefreshToken("old-refresh");
    ASSERT_TRUE(tokens) << tokens.error().Text();
    EXPECT_EQ(tokens->access_token, "fresh-access");
    // The default answer finds a book only when the filter has a title, so an empty one should
    // succeed with no book.
    auto none = client->ResolveBook("a", {});
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(none->has_value());
  }

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Closed only after the child has exited: it prints its traffic line on the way out, and writing
  // to a pipe without a reader would kill it with SIGPIPE.
  fclose(output);

  std::ifstream in(record);
  std::vector<nlohmann::json> lines;
  for (std::string text; std::getline(in, text);) lines.push_back(nlohmann::json::parse(text));
  std::filesystem::remove(record);
  // One line per request in order of arrival, so index 0 is the token refresh and 1 the book
  // lookup.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["operation"], "refreshToken");
  EXPECT_EQ(lines[0]["body"], graphql::RefreshTokenBody("old-refresh"));
  EXPECT_EQ(lines[0]["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(lines[0]["headers"].contains("Authorization"));
  EXPECT_EQ(lines[1]["headers"]["Authorization"], "Bearer a");
}

}  // namespace
}  // namespace bindle::standin
