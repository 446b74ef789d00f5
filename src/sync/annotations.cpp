/*
 * Reduces highlights to their newest date and converts them into upload annotations; both
 * functions take dates through ParseTimestamp and leave their input unchanged.
 */
#include "sync/annotations.h"

#include <algorithm>

#include "sync/text.h"
#include "sync/timestamp.h"

namespace bindle::sync {

std::int64_t ParseHighlightTimestamp(const std::vector<kobo::Highlight>& highlights) {
  // Starting at 0 gives an empty list its result and keeps a date parsed as negative from becoming
  // the newest.
  std::int64_t newest = 0;
  for (const kobo::Highlight& h : highlights) newest = std::max(newest, ParseTimestamp(h.date_created));
  return newest;
}

std::vector<graphql::CreateBookAnnotation> BuildAnnotations(const std::vector<kobo::Highlight>& highlights) {
  std::vector<graphql::CreateBookAnnotation> annotations;
  annotations.reserve(highlights.size());
  for (const kobo::Highlight& h : highlights) {
    graphql::CreateBookAnnotation a;
    a.date = ParseTimestamp(h.date_created);
    a.highlight = NormalizeText(h.text);
    a.note = NormalizeText(h.annotation);
    a.color = kobo::MapColor(h.color);
    annotations.push_back(std::move(a));
  }
  return annotations;
}

}  // namespace bindle::sync
