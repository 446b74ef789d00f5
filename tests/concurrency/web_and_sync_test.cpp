// The daemon's threads side by side: browsers hammering the web interface
// (home page, connect callback, logout, log page) while the sync task runs
// passes against the stand-in service, all sharing one state store and one
// logger. Built under ThreadSanitizer by `make tsan`; in other builds it
// checks that every request is answered and that the store ends consistent.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/make_token.h"
#include "config/config.h"
#include "kobo/fixture/kobo_fixture.h"
#include "support/temp_dir.h"
#include "logging/logger.h"
#include "standin/standin.h"
#include "state/manager.h"
#include "sync/service.h"
#include "web/listener.h"
#include "web/server.h"

namespace bindle {
namespace {

TEST(WebAndSyncTest, HandlersAndPassesShareTheStore) {
  support::TempDir dir;
  ASSERT_TRUE(kobo::fixture::WriteSampleLibrary(dir / "KoboReader.sqlite"));
  auto standin = standin::StandIn::Start();
  ASSERT_TRUE(standin) << standin.error().Text();

  state::Manager store(dir / "state");
  ASSERT_TRUE(store.Load());
  auto root = logging::New({.dir = dir / "state", .stderr_fd = -1});
  ASSERT_TRUE(root);
  HeldName host_name("bindle-kobo");
  const config::Config endpoints = config::New(store, host_name, 5626);
  auto api = graphql::NewClient((*standin)->GraphqlURL());

  sync::ServiceOptions sync_options;
  sync_options.clock_retry = std::chrono::minutes(1);
  sync_options.max_read_hold = std::chrono::milliseconds(200);
  sync_options.kobo_database_path = dir / "KoboReader.sqlite";
  sync_options.library_folder = dir.path();
  sync::Service syncer(store, *api, *root, std::chrono::minutes(15), sync_options);
  std::thread sync_task([&] { syncer.Start(); });

  web::BudgetedServer router;
  web::ConfigureListener(router);
  const int port = router.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  auto web_server = web::NewServer(
      "test", store, endpoints, *root,
      {.log_dir = dir / "state", .port = port, .request_pass = [&](sync::PassReason reason) { syncer.Request(reason); }});
  web_server->RegisterRoutes(router);
  std::thread serving([&] { router.listen_after_bind(); });
  while (!router.is_running()) std::this_thread::yield();

  // Each browser connects (which asks for a pass), looks around, and now
  // and then disconnects, which makes the next pass upload everything again.
  const std::string token = auth::testutil::TokenExpiringAt(std::time(nullptr) + 3600);
  std::atomic<int> failures{0};
  std::vector<std::thread> browsers;
  for (int b = 0; b < 4; ++b) {
    browsers.emplace_back([&, b] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(b % 2 == 0);
      for (int i = 0; i < 40; ++i) {
        const std::string callback = "/callback?access_token=" + token + "&refresh_token=r" + std::to_string(i);
        for (const std::string& path : {callback, std::string("/"), std::string("/logs"), std::string("/")}) {
          auto answer = client.Get(path);
          if (!answer || answer->status != 200) ++failures;
        }
        if (i % 10 == 9) {
          auto answer = client.Post("/logout");
          if (!answer || answer->status != 303) ++failures;
        }
      }
    });
  }
  for (std::thread& t : browsers) t.join();
  EXPECT_EQ(failures.load(), 0);

  router.stop();
  serving.join();
  syncer.Stop();
  syncer.Request(sync::PassReason::kLink);  // wakes the loop so that it sees the stop
  sync_task.join();

  // Connected, one quiet pass: every book of the library has its record.
  ASSERT_TRUE(store.SetTokens(token, "r"));
  syncer.Run();
  EXPECT_FALSE(store.GetDeviceState()->books().empty());
  for (const auto& [id, record] : store.GetDeviceState()->books()) {
    EXPECT_GT(record.highlight_count(), 0) << id;
  }
  EXPECT_GT((*standin)->Requests().size(), 0u);
}

}  // namespace
}  // namespace bindle
