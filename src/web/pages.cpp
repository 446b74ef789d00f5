/*
 * Turns a template's text into a parsed page and expands it with the caller's data. Parse comes
 * first and is the only way to get a ParsedPage, so Expand can count on its cache holding the
 * template under `key_`.
 */
#include "web/pages.h"

#include <fmt/format.h>

namespace bindle::web {

Result<std::unique_ptr<ParsedPage>> ParsedPage::Parse(const TemplateSource& source, std::string_view name) {
  std::optional<std::string_view> text = source(name);
  if (!text) return Error(ErrorCode::kNotFound, fmt::format("template: {}: not found", name));
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<ParsedPage> page(new ParsedPage(std::string(name)));
  // The strip mode is part of the cache's lookup key together with `key_`; Expand must pass the
  // same one or the template is not found.
  if (!page->cache_.StringToTemplateCache(page->key_, ctemplate::TemplateString(text->data(), text->size()),
                                          ctemplate::STRIP_BLANK_LINES)) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("template: {}: does not parse (an unbalanced section, a bad "
                             "marker or markup the HTML escaper cannot follow)",
                             name));
  }
  return page;
}

void ParsedPage::Expand(const ctemplate::TemplateDictionaryInterface& data, ctemplate::ExpandEmitter& out) {
  // A failed expansion leaves what it wrote; the page then ends early.
  (void)cache_.ExpandWithData(key_, ctemplate::STRIP_BLANK_LINES, &data, nullptr, &out);
}

Result<std::string> RenderPage(const TemplateSource& source, std::string_view name,
                               const ctemplate::TemplateDictionaryInterface& data) {
  // A missing or unparsable template returns here, before any text is produced.
  ASSIGN_OR_RETURN(std::unique_ptr<ParsedPage> page, ParsedPage::Parse(source, name));
  std::string text;
  // The emitter appends straight into `text`, which therefore outlives the page and its cache.
  ctemplate::StringEmitter out(&text);
  page->Expand(data, out);
  return text;
}

}  // namespace bindle::web
