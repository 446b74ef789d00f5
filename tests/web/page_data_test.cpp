/*
 * Checks that PageData expands a template to the same text as ctemplate's TemplateDictionary. Both
 * are filled with the same values, sections and nested lists, and go through one Render helper,
 * which takes the interface they share. The result is also compared with a literal, so that a
 * mistake common to both would show.
 */
#include "web/page_data.h"

#include <cstring>  // ctemplate headers use strlen without including it

#include <ctemplate/template_dictionary.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/pages.h"

namespace bindle::web {
namespace {

// Rows that read the page's values and sections, shadow them, and hold
// lists of their own, rendered through PageData and through ctemplate's
// TemplateDictionary filled the same way: the two must agree.
constexpr char kTemplate[] =
    "{{%AUTOESCAPE context=\"HTML\"}}"
    "{{#Rows}}[{{Name}}{{#Outer}}+{{Page}}{{/Outer}}{{#Mark}}!{{/Mark}}"
    "{{#Items}}({{Item}}{{Name}}){{#Items_separator}},{{/Items_separator}}{{/Items}}"
    "{{#Rows_separator}};{{/Rows_separator}}]{{/Rows}}"
    "{{#Empty}}never{{/Empty}}{{#Unset}}never{{/Unset}}<{{Count}}|{{Missing}}|{{Page}}>";

std::string Render(const ctemplate::TemplateDictionaryInterface& data) {
  const TemplateSource source = [](std::string_view) -> std::optional<std::string_view> { return kTemplate; };
  Result<std::string> page = RenderPage(source, "t", data);
  EXPECT_TRUE(page) << page.error().Text();
  return page ? *page : std::string();
}

TEST(PageDataTest, ExpandsAsTemplateDictionaryDoes) {
  const std::vector<std::string> names = {"a<b", "", "c"};
  const std::vector<std::vector<std::string>> items = {{"x", "y"}, {}, {"&"}};

  PageData data;
  data.Set("Page", "first");
  data.Set("Page", "p\"age");  // the later value wins
  data.SetInt("Count", -42);
  data.Show("Outer");
  // With zero rows the fill function must not run at all, and the section stays hidden.
  data.List("Empty", 0, [](std::size_t, PageData&) { ADD_FAILURE() << "no rows to fill"; });
  data.List("Rows", names.size(), [&](std::size_t i, PageData& row) {
    row.Set("Name", names[i]);
    if (i == 1) row.Show("Mark");
    const std::vector<std::string>& own = items[i];
    // `own` refers into `items`, which outlives the render, so the row fill is good whenever it
    // runs.
    row.List("Items", own.size(), [&own](std::size_t j, PageData& item) { item.Set("Item", own[j]); });
  });

  ctemplate::TemplateDictionary reference("t");
  reference.SetValue("Page", "p\"age");
  reference.SetIntValue("Count", -42);
  reference.ShowSection("Outer");
  for (std::size_t i = 0; i < names.size(); ++i) {
    ctemplate::TemplateDictionary* row = reference.AddSectionDictionary("Rows");
    row->SetValue("Name", names[i]);
    if (i == 1) row->ShowSection("Mark");
    for (const std::string& item : items[i]) row->AddSectionDictionary("Items")->SetValue("Item", item);
  }

  const std::string page = Render(data);
  EXPECT_EQ(page, Render(reference));
  // Names reach into the item rows: the first row gives "(xa&lt;b),(ya&lt;b)", with a comma only
  // between items. Outer and Page, set on the page, are seen from each row, Mark only in the
  // second. Missing expands to nothing.
  EXPECT_EQ(page, "[a&lt;b+p&quot;age(xa&lt;b),(ya&lt;b);][+p&quot;age!;][c+p&quot;age(&amp;c)]<-42||p&quot;age>");
}

}  // namespace
}  // namespace bindle::web
