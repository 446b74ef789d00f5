// How the e-reader's highlights become what the service receives.
#pragma once

#include <cstdint>
#include <vector>

#include "graphql/client.h"
#include "kobo/reader.h"

namespace bindle::sync {

// The newest creation time among `highlights` in Unix seconds; 0 when there
// are none or none has a readable date after 1970.
std::int64_t ParseHighlightTimestamp(const std::vector<kobo::Highlight>& highlights);

// One annotation per highlight, in order: its date, its text and note with
// line breaks normalised, and its colour's name.
std::vector<graphql::CreateBookAnnotation> BuildAnnotations(const std::vector<kobo::Highlight>& highlights);

}  // namespace bindle::sync
