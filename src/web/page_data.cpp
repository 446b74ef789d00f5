/*
 * Answers ctemplate's lookups by scanning small vectors of borrowed names, first in the current
 * row and then outward through `parent_`. The page is filled before expansion starts. For a
 * section that is shown, the expansion asks for an iterator, and each step of a list's iterator
 * clears and refills the same row. Iterators and returned texts point into these vectors, so a
 * PageData must not gain entries while its own are in use.
 */
#include "web/page_data.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace bindle::web {
namespace {

std::string_view View(const ctemplate::TemplateString& text) { return {text.data(), text.size()}; }

}  // namespace

// Walks a list's rows, filling one reused row for each. Without a list it
// gives `owner` itself `count` times: once for a section shown without rows
// (TemplateDictionary gives an empty row there, which sees exactly what its
// owner sees), never for included templates.
class PageData::RowIterator final : public ctemplate::TemplateDictionaryInterface::Iterator {
 public:
  // Linking the row to `owner` lets a name the row lacks be found on the page. `list` points into
  // the owner's `lists_` and must stay put while the iterator lives.
  RowIterator(const PageData& owner, const RowList* list)
      : owner_(owner), list_(list), count_(list->count) {
    row_.parent_ = &owner;
  }
  RowIterator(const PageData& owner, std::size_t count) : owner_(owner), list_(nullptr), count_(count) {}

  bool HasNext() const override { return next_ < count_; }

  // The returned row is valid only until the following call, which overwrites it; the expansion
  // has to finish one row before asking for another.
  const ctemplate::TemplateDictionaryInterface& Next() override {
    const std::size_t index = next_++;
    if (list_ == nullptr) return owner_;
    // Without this, a value set for row 0 but not for row 1 would show up again in row 1.
    row_.Clear();
    list_->fill(index, row_);
    return row_;
  }

 private:
  const PageData& owner_;
  const RowList* const list_;
  const std::size_t count_;
  std::size_t next_ = 0;
  PageData row_;
};

void PageData::Set(std::string_view name, std::string_view value) {
  Value& entry = values_.emplace_back();
  entry.name = name;
  entry.text = value;
}

// The 20 characters of `digits` just hold the longest value, -9223372036854775808, with no
// terminator; readers go by `digits_size`. Even 0 writes one digit, so a nonzero size is what
// marks an entry as a number.
void PageData::SetInt(std::string_view name, std::int64_t value) {
  Value& entry = values_.emplace_back();
  entry.name = name;
  const auto written = std::to_chars(entry.digits.data(), entry.digits.data() + entry.digits.size(), value);
  entry.digits_size = static_cast<std::uint8_t>(written.ptr - entry.digits.data());
}

void PageData::Show(std::string_view name) { sections_.push_back(name); }

void PageData::List(std::string_view name, std::size_t count, RowFiller fill) {
  lists_.push_back(RowList{name, count, std::move(fill)});
}

// `parent_` is left alone, so a reused row still sees the page around it.
void PageData::Clear() {
  values_.clear();
  sections_.clear();
  lists_.clear();
}

// The newest entry wins, as a second SetValue replaces the first.
const PageData::Value* PageData::FindValue(std::string_view name) const {
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

// Looks at this level only; callers do the climb. An empty list does not show its section, but it
// does not cancel a Show() of the same name either.
bool PageData::ShownHere(std::string_view name) const {
  if (std::find(sections_.begin(), sections_.end(), name) != sections_.end()) return true;
  const RowList* list = FindList(name);
  return list != nullptr && list->count > 0;
}

const PageData::RowList* PageData::FindList(std::string_view name) const {
  for (auto it = lists_.rbegin(); it != lists_.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

// The nearest level that has the name wins, even with empty text: a row that sets "title" to ""
// hides the page's "title". The result borrows either the caller's text or the entry's own digits.
ctemplate::TemplateString PageData::GetValue(const ctemplate::TemplateString& variable) const {
  const std::string_view name = View(variable);
  for (const PageData* data = this; data != nullptr; data = data->parent_) {
    if (const Value* value = data->FindValue(name)) {
      if (value->digits_size > 0) return ctemplate::TemplateString(value->digits.data(), value->digits_size);
      return ctemplate::TemplateString(value->text.data(), value->text.size());
    }
  }
  return ctemplate::TemplateString("", 0);
}

bool PageData::IsHiddenSection(const ctemplate::TemplateString& name) const {
  const std::string_view section = View(name);
  for (const PageData* data = this; data != nullptr; data = data->parent_) {
    if (data->ShownHere(section)) return false;
  }
  return true;
}

// Strict opposite of IsHiddenSection, so the two answers cannot disagree.
bool PageData::IsUnhiddenSection(const ctemplate::TemplateString& name) const { return !IsHiddenSection(name); }

// Climbs to the first level that shows the section and iterates there; ctemplate deletes the
// iterator. A list with rows beats Show() on the same level: Show("books") plus a list of 3 gives
// 3 rows, not 4. An empty list in a row does not stop the climb, so a list of that name on the
// page is used instead.
ctemplate::TemplateDictionaryInterface::Iterator* PageData::CreateSectionIterator(
    const ctemplate::TemplateString& section) const {
  const std::string_view name = View(section);
  for (const PageData* data = this; data != nullptr; data = data->parent_) {
    if (const RowList* list = data->FindList(name); list != nullptr && list->count > 0) {
      return new RowIterator(*data, list);
    }
    // The iterator gets the level that showed the section, not the row that asked: inside a
    // section shown by the page, lookups start at the page and miss the row's values.
    if (data->ShownHere(name)) return new RowIterator(*data, std::size_t{1});
  }
  // Asked only for sections that are shown.
  return new RowIterator(*this, std::size_t{0});
}

bool PageData::IsHiddenTemplate(const ctemplate::TemplateString&) const { return true; }

const char* PageData::GetIncludeTemplateName(const ctemplate::TemplateString&, int) const { return nullptr; }

ctemplate::TemplateDictionaryInterface::Iterator* PageData::CreateTemplateIterator(
    const ctemplate::TemplateString&) const {
  // A count of zero makes HasNext false at once, so nothing is expanded.
  return new RowIterator(*this, std::size_t{0});
}

// Lists this level alone, in insertion order, including values that a later Set of the same name
// has replaced. Rows are only counted, so no filler runs.
void PageData::DumpToString(std::string* out, int level) const {
  const std::string indent(static_cast<std::size_t>(level * ctemplate::kIndent), ' ');
  for (const Value& value : values_) {
    out->append(indent).append(value.name).append(": ");
    if (value.digits_size > 0) {
      out->append(value.digits.data(), value.digits_size);
    } else {
      out->append(value.text);
    }
    out->push_back('\n');
  }
  for (std::string_view section : sections_) out->append(indent).append(section).append(" (shown)\n");
  for (const RowList& list : lists_) {
    out->append(indent).append(list.name).append(": ").append(std::to_string(list.count)).append(" rows\n");
  }
}

}  // namespace bindle::web
