#include "web/pages.h"

#include <ctemplate/template_cache.h>
#include <fmt/format.h>

namespace bindle::web {

Result<std::string> RenderPage(const TemplateSource& source, std::string_view name,
                               const ctemplate::TemplateDictionaryInterface& data) {
  std::optional<std::string_view> text = source(name);
  if (!text) return Error(ErrorCode::kNotFound, fmt::format("template: {}: not found", name));

  // A cache of the request's own: the template is parsed from its text on
  // every call, and requests running at the same time never share one.
  ctemplate::TemplateCache cache;
  const std::string key(name);
  if (!cache.StringToTemplateCache(key, ctemplate::TemplateString(text->data(), text->size()),
                                   ctemplate::STRIP_BLANK_LINES)) {
    return Error(ErrorCode::kInvalidArgument,
                 fmt::format("template: {}: does not parse (an unbalanced section, a bad "
                             "marker or markup the HTML escaper cannot follow)",
                             name));
  }
  std::string page;
  // A failed expansion leaves what it wrote; the page then ends early.
  (void)cache.ExpandWithData(key, ctemplate::STRIP_BLANK_LINES, &data, nullptr, &page);
  return page;
}

}  // namespace bindle::web
