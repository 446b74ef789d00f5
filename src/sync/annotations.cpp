#include "sync/annotations.h"

#include <algorithm>

#include "sync/text.h"
#include "sync/timestamp.h"

namespace bindle::sync {

std::int64_t parseHighlightTimestamp(const std::vector<kobo::Highlight>& highlights) {
  std::int64_t newest = 0;
  for (const kobo::Highlight& h : highlights) newest = std::max(newest, parseTimestamp(h.DateCreated));
  return newest;
}

std::vector<graphql::CreateBookAnnotation> BuildAnnotations(const std::vector<kobo::Highlight>& highlights) {
  std::vector<graphql::CreateBookAnnotation> annotations;
  annotations.reserve(highlights.size());
  for (const kobo::Highlight& h : highlights) {
    graphql::CreateBookAnnotation a;
    a.Date = parseTimestamp(h.DateCreated);
    a.Highlight = NormalizeText(h.Text);
    a.Note = NormalizeText(h.Annotation);
    a.Color = kobo::MapColor(h.Color);
    annotations.push_back(std::move(a));
  }
  return annotations;
}

}  // namespace bindle::sync
