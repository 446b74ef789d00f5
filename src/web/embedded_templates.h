// The page templates, compiled into the binary from src/web/templates.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace bindle::web {

// The text of the template file `name` (for example "index.html"), or
// nullopt when no such file was embedded. The text lives for the process.
std::optional<std::string_view> EmbeddedTemplate(std::string_view name);

// Where the web server takes its template texts from: EmbeddedTemplate, or
// a test's own texts.
using TemplateSource = std::function<std::optional<std::string_view>(std::string_view name)>;

}  // namespace bindle::web
