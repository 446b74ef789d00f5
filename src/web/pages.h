// Renders the web pages from their templates with ctemplate in auto-escape
// HTML mode: every value is escaped for the place it lands in (element
// text, attribute value, link URL).
#pragma once

#include <cstring>  // ctemplate headers use strlen without including it

#include <ctemplate/template_dictionary_interface.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "web/embedded_templates.h"

namespace bindle::web {

// Parses template `name` from `source` anew (nothing is cached, and
// concurrent calls share no parsed state) and expands it with `data`.
// A template that is missing or does not parse gives an error; an expansion
// that stops part-way gives whatever it wrote.
Result<std::string> RenderPage(const TemplateSource& source, std::string_view name,
                               const ctemplate::TemplateDictionaryInterface& data);

}  // namespace bindle::web
