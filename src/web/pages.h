// Renders the web pages from their templates with ctemplate in auto-escape
// HTML mode: every value is escaped for the place it lands in (element
// text, attribute value, link URL).
#pragma once

#include <cstring>  // ctemplate headers use strlen without including it

#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary_interface.h>
#include <ctemplate/template_emitter.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "web/embedded_templates.h"

namespace bindle::web {

// One page template, parsed anew from its text: nothing is cached, and
// requests running at the same time share no parsed state. One thread at a
// time.
class ParsedPage {
 public:
  // An error when `source` has no template `name` or it does not parse.
  static Result<std::unique_ptr<ParsedPage>> Parse(const TemplateSource& source, std::string_view name);

  // Expands the page with `data`, handing the text to `out` piece by piece.
  // An expansion that stops part-way leaves what it wrote.
  void Expand(const ctemplate::TemplateDictionaryInterface& data, ctemplate::ExpandEmitter& out);

 private:
  explicit ParsedPage(std::string key) : key_(std::move(key)) {}

  ctemplate::TemplateCache cache_;  // holds this one template only
  const std::string key_;
};

// Parse and Expand into one text.
Result<std::string> RenderPage(const TemplateSource& source, std::string_view name,
                               const ctemplate::TemplateDictionaryInterface& data);

}  // namespace bindle::web
