#include "web/server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/build_info.h"
#include "web/block_emitter.h"
#include "web/book_view.h"
#include "web/form.h"
#include "web/page_data.h"
#include "web/pages.h"
#include "web/request_origin.h"
#include "web/status_json.h"
#include "web/status_view.h"

namespace bindle::web {
namespace {

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kPlainText[] = "text/plain; charset=utf-8";
constexpr std::int64_t kLogPageBytes = 65536;

// The pages load nothing from elsewhere and run no script; saying so to the
// browser also keeps other sites from framing them.
constexpr char kPagePolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

void PlainText(httplib::Response& response, int status, std::string_view message) {
  response.status = status;
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_content(std::string(message) + "\n", kPlainText);
}

void SeeOther(httplib::Response& response, const char* target) {
  response.set_redirect(target, 303);
}

// Fills a page's data and calls `expand` with it, once. It runs while the
// page is sent, after the handler has returned, so it owns what it reads.
using Expand = std::function<void(const PageData& data)>;
using PageFill = std::function<void(const Expand& expand)>;

// Answers with template `name`: 500 with the parse error's text, or 200
// with the page as `fill` fills it. The page is written straight to the
// connection as it is expanded, in chunks, so a large page is never held
// whole. Clients that cannot take a chunked answer (HTTP/1.0, a byte range)
// get it in one piece with its length.
void Page(const TemplateSource& templates, std::string_view name, const logging::Logger& log,
          const httplib::Request& request, httplib::Response& response, PageFill fill) {
  Result<std::unique_ptr<ParsedPage>> parsed = ParsedPage::Parse(templates, name);
  if (!parsed) {
    PlainText(response, 500, parsed.error().Text());
    return;
  }
  response.status = 200;
  response.set_header("Content-Security-Policy", kPagePolicy);
  response.set_header("Referrer-Policy", "no-referrer");

  std::shared_ptr<ParsedPage> page = std::move(*parsed);
  if (request.version != "HTTP/1.1" || request.has_header("Range")) {
    std::string text;
    ctemplate::StringEmitter out(&text);
    fill([&](const PageData& data) { page->Expand(data, out); });
    response.set_content(std::move(text), kHtml);
    return;
  }
  response.set_chunked_content_provider(
      kHtml, [page, fill = std::move(fill), log](std::size_t, httplib::DataSink& sink) {
        // Runs outside the router's guard against exceptions.
        try {
          BlockEmitter out([&sink](const char* data, std::size_t size) { return sink.write(data, size); });
          fill([&](const PageData& data) { page->Expand(data, out); });
          if (!out.Flush()) return false;  // the client has gone
          sink.done();
          return true;
        } catch (const std::exception& e) {
          log.Error("request handler failed", {logging::String("error", e.what())});
          return false;
        }
      });
}

// The log text as page rows: trailing line feeds dropped, newest line first.
std::vector<std::string_view> NewestFirst(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (;;) {
    const std::size_t feed = text.find('\n');
    lines.push_back(text.substr(0, feed));
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// Text for the router's own error answers, which come without a body.
std::string_view RouterErrorText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 413: return "request body too large";
    case 414: return "request URI too long";
    case 416: return "requested range not satisfiable";
    case 500: return "internal server error";
    case 503: return "service unavailable";
    default: return "request failed";
  }
}

}  // namespace

Server::Server(std::string version, state::Manager& state, const config::Config& config,
               const logging::Logger& root, WebOptions options)
    : version_(std::move(version)),
      state_(state),
      config_(config),
      log_(root.Child("web")),
      options_(std::move(options)) {}

std::unique_ptr<Server> NewServer(std::string version, state::Manager& state, const config::Config& config,
                                  const logging::Logger& root, WebOptions options) {
  return std::make_unique<Server>(std::move(version), state, config, root, std::move(options));
}

void Server::RegisterRoutes(httplib::Server& router) {
  using Handler = void (Server::*)(const httplib::Request&, httplib::Response&) const;
  // Route patterns are regular expressions matched against the whole path;
  // these hold no special characters, so each matches only itself.
  const std::pair<const char*, Handler> routes[] = {
      {"/", &Server::HandleIndex},
      {"/callback", &Server::HandleCallback},
      {"/logout", &Server::HandleLogout},
      {"/logs", &Server::HandleLogs},
      {"/devmodeon", &Server::HandleDevMode},
  };
  // Only a form's POST asks for a pass; a link or a prefetch cannot.
  router.Post("/sync", [this](const httplib::Request& request, httplib::Response& response) {
    HandleSyncNow(request, response);
  });
  router.Get("/status", [this](const httplib::Request& request, httplib::Response& response) {
    HandleStatus(request, response);
  });
  for (const auto& [path, member] : routes) {
    httplib::Server::Handler handler = [this, member = member](const httplib::Request& request,
                                                               httplib::Response& response) {
      (this->*member)(request, response);
    };
    // GET also serves HEAD.
    router.Get(path, handler);
    router.Post(path, handler);
    router.Put(path, handler);
    router.Patch(path, handler);
    router.Delete(path, handler);
    router.Options(path, handler);
  }

  // A path no route takes reaches the error handler as a bodiless 404; the
  // home page's handler is its catch-all and answers it. Other bodiless
  // errors come from the router itself (a bad request line, a body over the
  // limit) and get a plain-text message. Handlers' own error answers carry
  // their text already and pass unchanged.
  router.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& request, httplib::Response& response) {
    if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (response.status == 404) {
      HandleIndex(request, response);
    } else {
      PlainText(response, response.status, RouterErrorText(response.status));
    }
    return httplib::Server::HandlerResponse::Handled;
  }));

  // Without this the router would put the exception's text into a header of
  // the answer.
  router.set_exception_handler(
      [this](const httplib::Request&, httplib::Response& response, std::exception_ptr failure) {
        std::string what = "unknown exception";
        try {
          if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        log_.Error("request handler failed", {logging::String("error", what)});
        response.headers.clear();
        PlainText(response, 500, "internal server error");
      });
}

void Server::HandleIndex(const httplib::Request& request, httplib::Response& response) const {
  if (request.path != "/") {
    PlainText(response, 404, "404 page not found");
    return;
  }
  // What the page shows, read now. The book records are a snapshot: the
  // store never changes a record it has handed out.
  std::shared_ptr<const state::DeviceState> device;
  SyncLine sync_line;
  bool restored = false;
  if (state_.IsAuthenticated()) {
    device = state_.GetDeviceState();
    sync_line = DescribeSync(SyncState(), UnixNow());
    restored = options_.restore_notice && options_.restore_notice();
  }
  // PageData holds views: the texts live in the closure until the page is out.
  // A name mDNS cannot answer finds nothing: the page says so, since the
  // address bar may well hold the device's address instead.
  std::string device_name = config_.HostName() + ".local";
  if (config_.HostNameUnanswered()) device_name += " (not announced: mDNS cannot listen on the Wi-Fi)";
  PageFill fill = [this, device, connect_url = config_.GetConnectURL(), device_name = std::move(device_name),
                   dev_mode = config_.IsDevMode(), sync_line = std::move(sync_line), restored](const Expand& expand) {
    PageData data;
    data.Set("Version", version_);
    data.Set("ConnectURL", connect_url);
    data.Set("DeviceName", device_name);
    data.Set("Separator", " \u00b7 ");
    if (dev_mode) data.Show("DevMode");
    std::vector<BookView> books;
    if (!device) {
      data.Show("NotConnected");
    } else {
      data.Show("IsConnected");
      data.Set("SyncText", sync_line.text);
      data.Set("SyncTime", sync_line.when);
      if (!sync_line.when.empty()) data.Show("HasSyncTime");
      if (sync_line.token_refused) data.Show("TokenRefused");
      if (restored) data.Show("Restored");
      books = BookViews(*device);
      data.Show(books.empty() ? "NoBooks" : "HasBooks");
      data.List("Books", books.size(), [&books](std::size_t i, PageData& row) {
        const BookView& book = books[i];
        row.Set("Title", book.title);
        row.Set("Authors", book.authors);
        if (!book.authors.empty()) row.Show("HasAuthors");
        row.SetInt("HighlightCount", book.highlight_count);
        row.Set("Plural", book.highlight_count == 1 ? "" : "s");
        row.Set("LastSync", book.last_sync);
        if (!book.last_sync.empty()) row.Show("HasLastSync");
      });
    }
    expand(data);
  };
  Page(options_.templates, "index.html", log_, request, response, std::move(fill));
}

bool Server::RefuseForeignHost(const httplib::Request& request, httplib::Response& response) const {
  const std::string host = request.get_header_value("Host");
  for (const std::string& name : options_.device_hosts) {
    if (IsDeviceHost(host, name, options_.port)) return false;
  }
  // The name the device holds now, which the connect link's callback names.
  if (IsDeviceHost(host, config_.HostName() + ".local", options_.port)) return false;
  PlainText(response, 403, "unknown host name refused");
  return true;
}

void Server::HandleCallback(const httplib::Request& request, httplib::Response& response) const {
  if (RefuseForeignHost(request, response)) return;
  // The service's connect page sends the tokens in the query; a body is
  // not looked at.
  const std::string access_token = QueryValue(request, "access_token");
  const std::string refresh_token = QueryValue(request, "refresh_token");
  if (access_token.empty() || refresh_token.empty()) {
    PlainText(response, 400, "missing access_token or refresh_token");
    return;
  }
  if (Status saved = state_.SetTokens(access_token, refresh_token); !saved) {
    log_.Error("failed to save tokens", {logging::Err(saved.error())});
    PlainText(response, 500, "failed to save credentials");
    return;
  }
  log_.Info("device connected successfully");
  if (options_.request_pass) options_.request_pass(sync::PassReason::kLink);

  Page(options_.templates, "callback.html", log_, request, response, [](const Expand& expand) { expand(PageData()); });
  // The address bar holds the tokens; keep the page out of caches.
  response.set_header("Cache-Control", "no-store");
}

void Server::HandleLogout(const httplib::Request& request, httplib::Response& response) const {
  if (RefuseForeignHost(request, response)) return;
  // Forgetting the tokens and every book record costs a full upload after
  // the next connection: a page of another site (an image pointing here,
  // say) must not do it through the user's browser. Our own page's link
  // comes same-origin, or with none of these headers from older browsers.
  if (FromAnotherSite(request)) {
    PlainText(response, 403, "cross-site request refused");
    return;
  }
  if (Status cleared = state_.ClearTokens(); !cleared) {
    log_.Error("failed to clear tokens", {logging::Err(cleared.error())});
  }
  if (Status cleared = state_.ClearDeviceState(); !cleared) {
    log_.Error("failed to clear device state", {logging::Err(cleared.error())});
  }
  SeeOther(response, "/");
}

void Server::HandleLogs(const httplib::Request& request, httplib::Response& response) const {
  std::string text;
  if (Result<std::string> tail = logging::ReadLogFile(kLogPageBytes, options_.log_dir); tail) {
    text = std::move(*tail);
  } else {
    log_.Error("failed to read log file", {logging::Err(tail.error())});
  }
  Page(options_.templates, "logs.html", log_, request, response, [text = std::move(text)](const Expand& expand) {
    const std::vector<std::string_view> lines = NewestFirst(text);
    PageData data;
    data.Show(lines.empty() ? "NoLines" : "HasLines");
    data.List("Lines", lines.size(), [&lines](std::size_t i, PageData& row) { row.Set("Line", lines[i]); });
    expand(data);
  });
}

void Server::HandleDevMode(const httplib::Request& request, httplib::Response& response) const {
  if (request.method != "POST") {
    const std::shared_ptr<const state::DevConfig> stored = state_.GetDevConfig();
    Page(options_.templates, "devmode.html", log_, request, response, [stored](const Expand& expand) {
      PageData data;
      data.Show(stored->dev_mode() ? "DevMode" : "NotDevMode");
      data.Set("ConnectURL", stored->connect_url());
      data.Set("APIURL", stored->api_url());
      data.Set("DefaultBaseURL", kDefaultBaseUrl);
      data.Set("DefaultAPIURL", kDefaultApiUrl);
      expand(data);
    });
    return;
  }

  // These settings decide where the tokens go at the next start, so a page
  // of another site must not change them through the user's browser.
  if (RefuseForeignHost(request, response)) return;
  if (FromAnotherSite(request)) {
    PlainText(response, 403, "cross-site request refused");
    return;
  }
  const bool enabled = FormValue(request, "enabled") == "on";
  const std::string connect_url = enabled ? FormValue(request, "connect_url") : kDefaultBaseUrl;
  const std::string api_url = enabled ? FormValue(request, "api_url") : kDefaultApiUrl;
  if (Status saved = config_.SetDevMode(enabled, connect_url, api_url); !saved) {
    log_.Error("failed to save dev config", {logging::Err(saved.error())});
    PlainText(response, 500, "failed to save config");
    return;
  }
  SeeOther(response, "/devmodeon");
}

void Server::HandleSyncNow(const httplib::Request& request, httplib::Response& response) const {
  if (RefuseForeignHost(request, response)) return;
  if (FromAnotherSite(request)) {
    PlainText(response, 403, "cross-site request refused");
    return;
  }
  if (options_.request_pass) options_.request_pass(sync::PassReason::kSyncNow);
  SeeOther(response, "/");
}

void Server::HandleStatus(const httplib::Request&, httplib::Response& response) const {
  response.status = 200;
  response.set_header("Cache-Control", "no-store");
  response.set_content(StatusJson(SyncState()), "application/json");
}

sync::SyncStatus Server::SyncState() const {
  return options_.sync_status ? options_.sync_status() : sync::SyncStatus{};
}

std::int64_t Server::UnixNow() const { return base::UnixSeconds(base::ClockOr(options_.clock)); }

}  // namespace bindle::web
