// The values a page template is expanded with: named texts, shown sections
// and lists of rows, handed to ctemplate's expansion through its dictionary
// interface.
//
// Unlike ctemplate's TemplateDictionary it copies no text and builds nothing
// per row: texts are borrowed, and a list's rows are filled one at a time,
// into one reused row, while the page is written. With 2,000 books that is
// the difference between building 2,000 hashed dictionaries (and registering
// every name in ctemplate's global name table, under its lock) and none.
//
// Lookups follow TemplateDictionary's rules: a row sees the values and the
// sections of the page around it, an unknown value is empty text, and a
// section is shown once per row of its list, or once when shown by Show().
// ctemplate's built-in global values (BI_SPACE, BI_NEWLINE) are not provided.
// One PageData serves one rendering on one thread.
#pragma once

#include <cstring>  // ctemplate headers use strlen without including it

#include <ctemplate/template_dictionary_interface.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bindle::web {

class PageData final : public ctemplate::TemplateDictionaryInterface {
 public:
  // Fills `row` (empty) with the values of row `index` of a list. Texts set
  // on the row must live until the next row is asked for.
  using RowFiller = std::function<void(std::size_t index, PageData& row)>;

  PageData() = default;

  // `value` is borrowed: it must outlive the rendering.
  void Set(std::string_view name, std::string_view value);
  // The number in decimal, held by the PageData itself.
  void SetInt(std::string_view name, std::int64_t value);
  void Show(std::string_view name);
  // A section repeated `count` times, row `i` filled by `fill(i, row)` when
  // the expansion reaches it; hidden when `count` is 0.
  void List(std::string_view name, std::size_t count, RowFiller fill);

 private:
  class RowIterator;

  struct Value {
    std::string_view name;
    std::string_view text;  // unless `digits` holds the value
    std::array<char, 20> digits{};
    std::uint8_t digits_size = 0;
  };
  struct RowList {
    std::string_view name;
    std::size_t count;
    RowFiller fill;
  };

  // Forgets every value, section and list, keeping the storage for the next row.
  void Clear();
  const Value* FindValue(std::string_view name) const;
  bool ShownHere(std::string_view name) const;
  const RowList* FindList(std::string_view name) const;

  // ctemplate's expansion asks through these.
  ctemplate::TemplateString GetValue(const ctemplate::TemplateString& variable) const override;
  bool IsHiddenSection(const ctemplate::TemplateString& name) const override;
  bool IsUnhiddenSection(const ctemplate::TemplateString& name) const override;
  Iterator* CreateSectionIterator(const ctemplate::TemplateString& section) const override;
  // Included templates are not used by the pages: always hidden.
  bool IsHiddenTemplate(const ctemplate::TemplateString& name) const override;
  const char* GetIncludeTemplateName(const ctemplate::TemplateString& variable, int dictnum) const override;
  Iterator* CreateTemplateIterator(const ctemplate::TemplateString& section) const override;
  void DumpToString(std::string* out, int level) const override;

  std::vector<Value> values_;
  std::vector<std::string_view> sections_;
  std::vector<RowList> lists_;
  // The page around a row; nullptr for the page itself.
  const PageData* parent_ = nullptr;
};

}  // namespace bindle::web
