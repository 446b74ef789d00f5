#include "graphql/transport.h"

#include <memory>
#include <mutex>

#include "graphql/entropy.h"

namespace bindle::graphql {
namespace {

// The handles we keep beyond this are closed: the sync task asks one
// request at a time, so one idle handle serves it.
constexpr size_t kMaxIdleHandles = 2;

// Run before the first request, not at construction: libcurl's global set-up
// initialises the TLS library, resident pages that a device which is not
// connected never needs. The first request also waits for the kernel's
// random pool: the e-reader's TLS library reads /dev/urandom on kernels
// without getrandom, which answers even before the pool is seeded just
// after boot, and keys drawn then could be guessed. `random_device` is the
// kernel's blocking pool; empty: nothing is waited for.
void InitCurlOnce(const std::string& random_device) {
  static std::once_flag once;
  std::call_once(once, [&random_device] {
    if (!random_device.empty()) WaitForSeededEntropy(random_device.c_str());
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// The endpoint must be an absolute http or https URL.
std::optional<Error> CheckEndpoint(const std::string& endpoint) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return Error(ErrorCode::kUnknown, "out of memory");
  // Parsed whatever the scheme, so that the answer to a wrong scheme is ours
  // below, not one that depends on the protocols this libcurl was built with.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Error(ErrorCode::kInvalidArgument, std::string("invalid endpoint URL: ") + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return Error(ErrorCode::kInvalidArgument, "invalid endpoint URL: no scheme");
  }
  std::string name = scheme;
  curl_free(scheme);
  if (name != "http" && name != "https") {
    return Error(ErrorCode::kInvalidArgument, "unsupported protocol scheme \"" + name + "\"");
  }
  return std::nullopt;
}

// Far above any answer the service gives (a few hundred bytes), far below
// what would strain the device: a longer answer is cut off and fails.
constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// The most of an answer's body an error text quotes: an error page fits, and
// a multi-megabyte one cannot flood the log (and rotate it on every line).
constexpr size_t kMaxQuotedBytes = 16 * 1024;

struct Answer {
  std::string body;
  size_t received = 0;  // bytes the service sent, kept or not
};

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  answer.received += size * count;
  // Returning less than was given stops the transfer (CURLE_WRITE_ERROR).
  if (answer.received > kMaxAnswerBytes) return 0;
  answer.body.append(data, size * count);
  return size * count;
}

// "graphql http <status>: <the body's first 16 KiB>", noting a cut. 401 and
// 403 say the credentials were refused, which callers tell apart by code.
Error HttpError(long status, const Answer& answer) {
  std::string text = "graphql http " + std::to_string(status) + ": ";
  text.append(answer.body, 0, kMaxQuotedBytes);
  if (answer.received > kMaxAnswerBytes) {
    text += " [cut: more than " + std::to_string(kMaxAnswerBytes) + " bytes in all]";
  } else if (answer.received > kMaxQuotedBytes) {
    text += " [cut: " + std::to_string(answer.received) + " bytes in all]";
  }
  const bool refused = status == 401 || status == 403;
  return Error(refused ? ErrorCode::kUnauthenticated : ErrorCode::kProtocol, std::move(text));
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

}  // namespace

Transport::Transport(std::string endpoint, ClientOptions options)
    : endpoint_(std::move(endpoint)), options_(std::move(options)) {
  // The URL parser needs no global set-up.
  endpoint_error_ = CheckEndpoint(endpoint_);
}

Transport::~Transport() {
  MutexLock lock(mu_);
  for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

CURL* Transport::Acquire() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      CURL* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void Transport::Release(CURL* handle) {
  {
    MutexLock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

void Transport::CloseIdle() {
  std::vector<CURL*> handles;
  {
    MutexLock lock(mu_);
    handles.swap(idle_);
  }
  for (CURL* handle : handles) curl_easy_cleanup(handle);
}

Result<std::string> Transport::Post(std::string_view bearer_token, std::string_view body) {
  if (endpoint_error_) return *endpoint_error_;

  // Only the headers the service reads: curl's "Accept: */*" and its
  // "Expect: 100-continue" for large bodies (a wasted round trip) are off.
  HeaderList headers;
  bool built = headers.Add("Content-Type: application/json") && headers.Add("Accept:") && headers.Add("Expect:");
  if (built && !bearer_token.empty()) built = headers.Add("Authorization: Bearer " + std::string(bearer_token));
  if (!built) return Error(ErrorCode::kUnknown, "graphql request: out of memory");

  InitCurlOnce(options_.random_device);
  CURL* handle = Acquire();
  if (handle == nullptr) return Error(ErrorCode::kUnknown, "graphql request: out of memory");
  // Reset clears the previous request's options but keeps the open connection.
  curl_easy_reset(handle);

  Answer answer;
  char curl_error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_bundle.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_bundle.c_str());
  // The daemon reads no environment; this keeps libcurl from reading proxy variables.
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  // A redirect is answered as an HTTP error: following one could carry the
  // token to another host or over plain HTTP.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, curl_error);

  CURLcode rc = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may outlive it on the kept handle.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  Release(handle);

  const bool too_long = answer.received > kMaxAnswerBytes;
  // An error answer is quoted as far as it was read, however it ended.
  if (status != 200 && (rc == CURLE_OK || too_long)) return HttpError(status, answer);
  if (too_long) {
    return Error(ErrorCode::kProtocol,
                 "read response: answer longer than " + std::to_string(kMaxAnswerBytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    Error cause(ErrorCode::kNetwork, curl_error[0] != '\0' ? curl_error : curl_easy_strerror(rc));
    // A status line means the answer began; it broke off while its body was read.
    return Error::Wrap(status != 0 ? "read response" : "graphql request", std::move(cause));
  }
  return std::move(answer.body);
}

}  // namespace bindle::graphql
