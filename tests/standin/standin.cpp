/*
 * Runs an httplib server on a thread of its own and answers GraphQL posts and the connect page. A
 * handler first records the request; a GraphQL one then picks an answer (script, fixed answer or
 * built-in default) and hands it to Deliver, which shapes how the body goes out. Handlers run on
 * several pool threads at once, so scripts and recorded requests sit behind mu_ and the counters
 * are atomic. Stopping uses a separate lock and condition variable, which cut short answers that
 * are waiting. StandIn itself only forwards to Impl.
 */
#include "standin/standin.h"

#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <openssl/ssl.h>

#include "base/mutex.h"
#include "standin/certificate.h"

namespace bindle::standin {
namespace {

using nlohmann::json;


// httplib files the peer's and its own address among the headers.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "query ResolveBook(..." gives "resolveBook": the operation's name with a
// lower-case first letter, which is also the field it asks for.
std::string OperationOf(const std::string& body) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so the
  // operation comes out empty.
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("query") || !parsed["query"].is_string()) return "";
  std::string document = parsed["query"].get<std::string>();
  size_t space = document.find(' ');
  if (space == std::string::npos) return "";
  // In "query ResolveBook($f" the space is at 5 and the bracket at 17, so 11 characters are taken
  // from position 6. An anonymous "query {" gives an empty name.
  size_t end = document.find_first_of("( {", space + 1);
  std::string name = document.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// "http://bindle-kobo.local:5626/callback" with host "localhost" gives
// "http://localhost:5626/callback"; a text without "://" stays as it is.
std::string WithHost(const std::string& url, const std::string& host) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of(":/?#", url.compare(start, 1, "[") == 0 ? url.find(']', start) : start);
  return url.substr(0, start) + host + (end == std::string::npos ? "" : url.substr(end));
}

// The result is an object whatever the body holds, so callers can use value() on it, which throws
// on other JSON types.
json Variables(const Request& request) {
  json parsed = json::parse(request.body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("variables") || !parsed["variables"].is_object()) {
    return json::object();
  }
  return parsed["variables"];
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A plus sign, 0x2B,
// has the halves 2 and 11 and becomes "%2B"; left bare, it could be read back as a space.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

// The library hands every accepted connection to its task queue: counting
// the hand-overs counts the TCP connections.
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(size_t threads, std::atomic<long>& accepted) : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> job) override {
    // Relaxed order is enough: the count stands alone and no other data is published through it.
    accepted_.fetch_add(1, std::memory_order_relaxed);
    pool_.enqueue(std::move(job));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<long>& accepted_;
};

}  // namespace

// An absent header and an empty one both give ""; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return true;
  }
  return false;
}

// Holds all the state behind a StandIn. mu_ guards the scripts and the recorded requests, stop_mu_
// only the stopping flag, so a waiting answer never blocks the recording of another request.
class StandIn::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}
  ~Impl() { Stop(); }

  // Returns success only once the server is running, so a caller may connect at once. On an error
  // the caller destroys the Impl, whose destructor joins the thread and removes the certificate
  // file if they exist.
  Status Start() {
    if (options_.scheme == Scheme::kHttps) {
      ASSIGN_OR_RETURN(SelfSigned certificate, MakeSelfSigned());
      RETURN_IF_ERROR(WriteCertificate(certificate.pem));
      // The server takes its own references to both.
      auto https = std::make_unique<httplib::SSLServer>(certificate.certificate.get(), certificate.key.get());
      if (!https->is_valid()) return Error(ErrorCode::kUnknown, "standin: TLS setup failed");
      // Kept now because ssl_context() belongs to SSLServer and can't be reached through the base
      // pointer that server_ holds.
      tls_context_ = https->ssl_context();
      server_ = std::move(https);
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    // The server owns the queue and deletes it. A kept-alive connection holds its worker thread
    // until it closes, so up to eight connections are served at a time and further ones wait.
    server_->new_task_queue = [this] { return new CountingQueue(8, connections_); };
    // As a real service's front end does: no 40 ms stall between an answer's
    // head and body while the client delays its acknowledgement.
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(options_.keep_alive_seconds);
    server_->set_keep_alive_max_count(static_cast<size_t>(options_.keep_alive_max_requests));
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("stand-in failure", "text/plain");
    });
    server_->Post("/graphql", [this](const httplib::Request& req, httplib::Response& res) { Graphql(req, res); });
    server_->Get("/connect", [this](const httplib::Request& req, httplib::Response& res) { Connect(req, res); });
    auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = 404;
      res.set_content("not found", "text/plain");
    };
    // These patterns match every path, and httplib takes the first handler that matches in order
    // of registration, so they have to come after the real routes.
    server_->Post(".*", not_found);
    server_->Get(".*", not_found);

    // Binding happens here rather than on the thread, so the port is known and a failure can be
    // returned. Both branches leave -1 in port_ when the bind fails.
    if (options_.port == 0) {
      port_ = server_->bind_to_any_port(options_.host);
    } else {
      port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) return Error(ErrorCode::kIo, "standin: cannot bind " + options_.host);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Polls once a millisecond, 5000 times at most, so a server that never comes up gives an error
    // after about five seconds or a little more.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_->is_running()) return Error(ErrorCode::kIo, "standin: server did not start");
    return OkStatus();
  }

  // Can be called more than once, and the destructor calls it again; calls after the first do
  // nothing. server_ is kept, so Stats still works afterwards.
  void Stop() {
    {
      // The lock is released before the join below: a handler waking in Nap has to take it again,
      // and holding it here would deadlock.
      std::lock_guard<std::mutex> lock(stop_mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    // Wakes the sleeping answers first; otherwise the join could last as long as the longest
    // delay.
    stop_cv_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    if (!certificate_path_.empty()) std::filesystem::remove(certificate_path_);
  }

  int port() const { return port_; }
  // Over HTTPS the host goes by the name its certificate gives it, as the
  // service does: the e-reader's TLS library (mbedTLS 2.28) matches the
  // certificate's DNS names only, never its IP addresses.
  std::string BaseURL() const {
    if (options_.scheme == Scheme::kHttps) return "https://localhost:" + std::to_string(port_);
    return std::string("http://") + options_.host + ":" + std::to_string(port_);
  }
  const std::string& certificate_path() const { return certificate_path_; }

  // Replaces any earlier script for the operation. An empty Script takes the override away, since
  // AnswerTo then falls through to the next choice.
  void SetScript(const std::string& operation, Script script) {
    MutexLock lock(mu_);
    scripts_[operation] = std::move(script);
  }
  std::vector<Request> Requests() {
    MutexLock lock(mu_);
    return requests_;
  }

  TrafficStats Stats() const {
    TrafficStats stats;
    stats.connections = connections_.load();
    if (tls_context_ != nullptr) {
      // OpenSSL's own tallies for the server context: one per handshake.
      stats.tls_handshakes = SSL_CTX_sess_accept_good(tls_context_);
      stats.tls_resumed = SSL_CTX_sess_hits(tls_context_);
    }
    stats.requests = answered_.load();
    stats.request_bytes = request_bytes_.load();
    stats.response_bytes = response_bytes_.load();
    stats.handling_seconds = static_cast<double>(handling_ns_.load()) / 1e9;
    return stats;
  }

 private:
  Status WriteCertificate(const std::string& pem) {
    std::string path = (std::filesystem::temp_directory_path() / "bindle-standin-XXXXXX.pem").string();
    // The 4 is the length of ".pem", which mkstemps leaves alone while it replaces the X's in
    // place, so path ends up with the real name.
    int fd = mkstemps(path.data(), 4);
    if (fd < 0) return ErrnoError("standin: create certificate file", errno);
    bool written = write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    close(fd);
    // Stored before the write is checked, so that Stop removes a half-written file too.
    certificate_path_ = path;
    if (!written) return Error(ErrorCode::kIo, "standin: write certificate file");
    return OkStatus();
  }

  // Handlers call this before they answer, so a client that has its answer can count on the
  // request being in Requests() and in the record file, where those are turned on.
  Request Record(const httplib::Request& req) {
    Request request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    request.body = req.body;
    request.remote_port = req.remote_port;
    for (const auto& [name, value] : req.headers) {
      if (!IsPseudoHeader(name)) request.headers.emplace_back(name, value);
    }
    if (req.method == "POST") request.operation = OperationOf(req.body);
    // One lock covers both stores, so the file and requests_ have the same order and lines from
    // two threads never mix.
    MutexLock lock(mu_);
    if (options_.keep_requests) requests_.push_back(request);
    if (!options_.record_path.empty()) AppendRecordLine(request);
    return request;
  }

  void AppendRecordLine(const Request& request) REQUIRES(mu_) {
    json headers = json::object();
    // A repeated header name keeps its last value here, while Request::Header returns the first.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    json line = {{"method", request.method},   {"path", request.path},
                 {"target", request.target},
                 {"operation", request.operation}, {"headers", headers},
                 {"body", request.body},       {"remote_port", request.remote_port}};
    // Opened and closed for each line, so a reader sees each record as soon as it is written.
    std::ofstream out(options_.record_path, std::ios::app | std::ios::binary);
    // Bytes that aren't valid UTF-8 become replacement characters; by default dump would throw on
    // them.
    out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }

  // Returns a copy so the script runs without mu_ held: a slow one holds up no other request, and
  // it may call SetScript itself. State captured by value starts afresh on each request, so a
  // script that counts its calls needs a pointer or reference to its counter, and one fit for
  // several threads.
  Script ScriptFor(const std::string& operation) {
    MutexLock lock(mu_);
    if (auto it = scripts_.find(operation); it != scripts_.end()) return it->second;
    return nullptr;
  }

  // A script for the operation wins over answer_for_all, which wins over the defaults.
  Answer AnswerTo(const Request& request) {
    if (Script script = ScriptFor(request.operation)) return script(request);
    if (options_.answer_for_all) return *options_.answer_for_all;
    return DefaultAnswer(request);
  }

  Answer DefaultAnswer(const Request& request) {
    json variables = Variables(request);
    if (request.operation == "resolveBook") {
      // A missing filter becomes an empty object and a null one stays null; either way book stays
      // null, which is the "not found" answer. A filter with only the title "Dune" gives that
      // title and an empty authors list.
      json filter = variables.value("filter", json::object());
      json book = nullptr;
      if (options_.resolve_books && filter.is_object() && filter.contains("title")) {
        book = {{"title", filter["title"]}, {"authors", filter.value("authors", json::array())}};
      }
      return JsonAnswer(json{{"data", {{"resolveBook", book}}}}.dump());
    }
    if (request.operation == "createBook") {
      json book = variables.value("book", json::object());
      // Ids start at "book-1" and rise with each call, even for the same title. The counter is
      // atomic because two handlers can get here together.
      int id = ++created_books_;
      // value() throws on anything but an object, hence the check; a book of another type gets an
      // empty title.
      json title = book.is_object() ? book.value("title", json("")) : json("");
      return JsonAnswer(
          json{{"data", {{"createBook", {{"id", "book-" + std::to_string(id)}, {"title", title}}}}}}.dump());
    }
    if (request.operation == "refreshToken") {
      return JsonAnswer(json{{"data",
                              {{"refreshToken",
                                {{"accessToken", options_.access_token},
                                 {"refreshToken", options_.refresh_token}}}}}}
                            .dump());
    }
    return HttpError(400, "{\"errors\":[{\"message\":\"unknown operation\"}]}");
  }

  // The time covers recording, the script and the delay of a whole answer, but not dripped or
  // endless chunks, which go out after this returns. Those answers, like truncated ones, also add
  // nothing to response_bytes_, as res.body stays empty. If a script throws, the request stays
  // recorded but none of these counters move.
  void Graphql(const httplib::Request& req, httplib::Response& res) {
    auto started = std::chrono::steady_clock::now();
    Request request = Record(req);
    Deliver(AnswerTo(request), res);
    auto took = std::chrono::steady_clock::now() - started;
    handling_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    answered_.fetch_add(1);
    request_bytes_.fetch_add(static_cast<long>(req.body.size()));
    response_bytes_.fetch_add(static_cast<long>(res.body.size()));
  }

  void Connect(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    std::string callback = req.get_param_value("callback");
    if (callback.empty()) {
      res.status = 400;
      res.set_content("missing callback", "text/plain");
      return;
    }
    if (!options_.callback_host.empty()) callback = WithHost(callback, options_.callback_host);
    // A callback with a query of its own, such as "/callback?x=1", is extended with "&"; otherwise
    // "?" opens the query.
    std::string target = callback + (callback.find('?') == std::string::npos ? "?" : "&") +
                         "access_token=" + QueryEscape(options_.access_token) +
                         "&refresh_token=" + QueryEscape(options_.refresh_token);
    res.set_redirect(target, 303);
  }

  // Waits `duration`, or less when the server stops; false once stopping.
  bool Nap(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(stop_mu_);
    // The predicate ignores spurious wake-ups and ends the wait at once if stopping began before
    // it.
    stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
    return !stopping_;
  }

  void Deliver(Answer answer, httplib::Response& res) {
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
    // Shared because the providers below run after this function has returned and its answer is
    // gone.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    std::chrono::milliseconds delay = answer.delay;
    switch (answer.delivery) {
      case Delivery::kWhole:
        // When stopping cuts the wait short, the response is left without a body.
        if (delay.count() > 0 && !Nap(delay)) return;
        res.set_content(*body, answer.content_type.c_str());
        return;
      case Delivery::kDrip:
        res.set_chunked_content_provider(answer.content_type, [this, body, delay](size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          // offset counts the bytes already sent, so each call sends the next one, after a delay
          // that also precedes the first. Thirteen bytes at 5000 ms take 65 seconds. A false
          // return when stopping ends the connection.
          return Nap(delay) && sink.write(body->data() + offset, 1);
        });
        return;
      case Delivery::kEndless:
        res.set_chunked_content_provider(answer.content_type, [this, body, delay](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) return sink.write(body->data(), body->size());
          return Nap(delay) && sink.write(" ", 1);
        });
        return;
      case Delivery::kTruncated:
        // Announces 64 bytes more than it has: an 8-byte body goes out under a length of 72.
        res.set_content_provider(body->size() + 64, answer.content_type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body->data(), body->size());
                                   return false;  // closes the connection short of the announced length
                                 });
        return;
    }
  }

  // Const, so every handler thread can read it without a lock.
  const Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::string certificate_path_;

  // A std::mutex because std::condition_variable waits on no other kind.
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mu_

  Mutex mu_;
  std::map<std::string, Script> scripts_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::atomic<int> created_books_{0};

  SSL_CTX* tls_context_ = nullptr;  // HTTPS only; owned by the server
  std::atomic<long> connections_{0};
  std::atomic<long> answered_{0};
  std::atomic<long> request_bytes_{0};
  std::atomic<long> response_bytes_{0};
  std::atomic<long long> handling_ns_{0};
};

Result<std::unique_ptr<StandIn>> StandIn::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  RETURN_IF_ERROR(impl->Start());
  return std::unique_ptr<StandIn>(new StandIn(std::move(impl)));
}

StandIn::StandIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it; Impl's destructor
// then stops the server.
StandIn::~StandIn() = default;
void StandIn::Stop() { impl_->Stop(); }
int StandIn::port() const { return impl_->port(); }
std::string StandIn::BaseURL() const { return impl_->BaseURL(); }
std::string StandIn::GraphqlURL() const { return impl_->BaseURL() + "/graphql"; }
// Empty over HTTP. Over HTTPS the path outlives the file, which Stop deletes.
std::string StandIn::CertificatePath() const { return impl_->certificate_path(); }

// Wraps the fixed answer in a script that returns a fresh copy each time, so both setters share
// one table and the later call wins.
void StandIn::SetAnswer(const std::string& operation, Answer answer) {
  impl_->SetScript(operation, [answer = std::move(answer)](const Request&) { return answer; });
}
void StandIn::SetScript(const std::string& operation, Script script) {
  impl_->SetScript(operation, std::move(script));
}
std::vector<Request> StandIn::Requests() const { return impl_->Requests(); }
TrafficStats StandIn::Stats() const { return impl_->Stats(); }

}  // namespace bindle::standin
