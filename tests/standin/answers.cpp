/*
 * Builds ready-made HTTP answers, good and broken, for a client to be tested against. Nothing is
 * sent or waited for here: each function only describes a reply, and delivery and delay say how it
 * should go out.
 */
#include <nlohmann/json.hpp>

#include "standin/standin.h"

namespace bindle::standin {
namespace {

Answer Make(int status, std::string body, std::string content_type, Delivery delivery,
            std::chrono::milliseconds delay) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.content_type = std::move(content_type);
  answer.delivery = delivery;
  answer.delay = delay;
  return answer;
}

constexpr std::chrono::milliseconds kNoDelay{0};
constexpr const char kJson[] = "application/json";

}  // namespace

Answer JsonAnswer(std::string body) { return Make(200, std::move(body), kJson, Delivery::kWhole, kNoDelay); }

Answer GraphqlErrors(const std::vector<std::string>& messages) {
  // Starting from an explicit array keeps "errors" a list even without messages, as [] and not
  // null. One message "bad" gives {"data":null,"errors":[{"message":"bad","path":["x"]}]}, still
  // with status 200.
  nlohmann::json errors = nlohmann::json::array();
  for (const std::string& message : messages) errors.push_back({{"message", message}, {"path", {"x"}}});
  return JsonAnswer(nlohmann::json{{"data", nullptr}, {"errors", errors}}.dump());
}

Answer HttpError(int status, std::string body) {
  return Make(status, std::move(body), "text/plain", Delivery::kWhole, kNoDelay);
}

Answer HtmlPage() {
  // The status is 200 despite the 502 in the text, so a client looking at the status alone takes
  // this for success.
  return Make(200, "<html><body><h1>502 Bad Gateway</h1></body></html>\n", "text/html", Delivery::kWhole,
              kNoDelay);
}

Answer SlowHeaders(std::string body, std::chrono::milliseconds delay) {
  return Make(200, std::move(body), kJson, Delivery::kWhole, delay);
}

Answer Drip(std::string body, std::chrono::milliseconds per_byte) {
  return Make(200, std::move(body), kJson, Delivery::kDrip, per_byte);
}

// The body opens an object and never closes it, so what arrives does not parse as JSON.
Answer Endless() { return Make(200, "{\"data\":", kJson, Delivery::kEndless, std::chrono::milliseconds(10)); }

Answer Truncated(std::string body) { return Make(200, std::move(body), kJson, Delivery::kTruncated, kNoDelay); }

}  // namespace bindle::standin
