/*
 * Builds the whole document in memory from one status value and returns it as a single line of
 * text. Fields that may have no value are set to null first and overwritten when there is one, so
 * a reader finds the same top-level keys in every answer.
 */
#include "web/status_json.h"

#include <nlohmann/json.hpp>

#include "web/status_view.h"

namespace bindle::web {

std::string StatusJson(const sync::SyncStatus& status) {
  using nlohmann::json;
  json doc = json::object();
  doc["running"] = nullptr;
  if (status.running) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    doc["running"] = {{"reason", sync::ReasonName(status.running->reason)}, {"started", status.running->started}};
  }
  doc["pending"] = status.pending;
  doc["nextTimedPass"] = nullptr;
  // Zero stands for no time set and stays null.
  if (status.next_timed_pass != 0) doc["nextTimedPass"] = status.next_timed_pass;
  doc["passes"] = status.passes;
  doc["lastPass"] = nullptr;
  if (status.last) {
    const sync::PassRecord& pass = *status.last;
    doc["lastPass"] = {
        {"reason", sync::ReasonName(pass.reason)},
        {"started", pass.started},
        {"ended", pass.ended},
        {"end", sync::EndMessage(pass.end)},
        {"failed", pass.failed},
        {"error", pass.failed ? pass.error : FailedBooksText(pass)},
        {"tokenRefused", sync::TokenRefused(pass)},
        {"libraryMissing", sync::LibraryMissing(pass)},
        {"booksSent", pass.books_sent},
        {"booksUpToDate", pass.books_up_to_date},
        {"booksFailed", pass.books_failed},
    };
  }
  // Invalid UTF-8 in an error text (a file name, say) becomes U+FFFD rather
  // than an exception.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace bindle::web
