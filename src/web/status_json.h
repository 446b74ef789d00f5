// The sync passes' state as the JSON document "/status" answers, for
// programs: the same facts the home page words, with no token and no title.
#pragma once

#include <string>

#include "sync/pass_record.h"

namespace bindle::web {

// {"running": null or {"reason", "started"}, "pending", "nextTimedPass"
// (null before the timer runs), "passes", "lastPass": null or {"reason",
// "started", "ended", "end", "failed", "error", "tokenRefused",
// "libraryMissing", "booksSent", "booksUpToDate", "booksFailed"}}. Times are
// Unix seconds; "reason" and "end" are the words of the log lines. "error"
// is the failed pass's error, or for a pass whose books failed alone why
// they did ("2 books failed: the service answered with an error"); empty
// otherwise.
std::string StatusJson(const sync::SyncStatus& status);

}  // namespace bindle::web
