/*
 * Builds the GraphQL request bodies through a small writer that appends to one string, so members
 * appear in call order. Each body function opens the root object, writes its fixed document under
 * "query", nests the inputs under "variables" and takes the finished string. Keys and texts both
 * pass through AppendJsonString, which does the quoting and escaping. The writer checks no
 * nesting: begin and end calls must pair, and each key needs one value.
 */
#include "graphql/request_body.h"

#include <cstdint>

#include "base/utf8.h"

namespace bindle::graphql {
namespace {

// Writes a compact JSON document; puts the commas between members itself.
class JsonWriter {
 public:
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key) {
    Separate();
    AppendJsonString(out_, key);
    out_ += ':';
    after_key_ = true;
  }
  void String(std::string_view text) {
    Separate();
    AppendJsonString(out_, text);
  }
  void Int(std::int64_t value) {
    Separate();
    out_ += std::to_string(value);
  }
  // Moves the buffer out, so the writer is spent afterwards.
  std::string Take() { return std::move(out_); }

 private:
  void Open(char bracket) {
    Separate();
    out_ += bracket;
    first_ = true;
  }
  // The closed container is itself a member of its parent, so one flag serves every depth: a
  // member after an inner bracket gets its comma, even when the inner array was empty.
  void Close(char bracket) {
    out_ += bracket;
    first_ = false;
  }
  // Runs before each key, value and opening bracket. In {"a":1,"b":2}, "a" follows a bracket and 1
  // follows a key, so neither gets a comma; "b" finds both flags clear and gets one.
  void Separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

// A filter with no fields set still yields a valid {}.
void WriteBookFilter(JsonWriter& json, const BookFilter& filter) {
  json.BeginObject();
  if (!filter.title.empty()) {
    json.Key("title");
    json.String(filter.title);
  }
  if (!filter.authors.empty()) {
    json.Key("authors");
    json.BeginArray();
    for (const std::string& author : filter.authors) json.String(author);
    json.EndArray();
  }
  if (!filter.isbn.empty()) {
    json.Key("isbn");
    json.String(filter.isbn);
  }
  json.EndObject();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    size_t length = utf8::SequenceLength(text);
    // Dropping a single byte lets decoding resume at the next one, so each rejected byte gives its
    // own replacement and the loop still advances.
    if (length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    std::string_view sequence = text.substr(0, length);
    text.remove_prefix(length);
    // The two separators must be caught before the multi-byte branch below, which would copy them
    // raw.
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
      continue;
    }
    if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
      continue;
    }
    if (length > 1) {
      out += sequence;
      continue;
    }
    auto c = static_cast<unsigned char>(sequence[0]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      // "<", ">" and "&" too, so the body can never close an HTML context.
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string ResolveBookBody(const BookFilter& filter) {
  JsonWriter json;
  json.BeginObject();
  json.Key("query");
  json.String(kResolveBookDocument);
  json.Key("variables");
  json.BeginObject();
  json.Key("filter");
  WriteBookFilter(json, filter);
  json.EndObject();
  json.EndObject();
  return json.Take();
}

std::string CreateBookBody(const BookFilter& book, const std::vector<CreateBookAnnotation>& annotations) {
  JsonWriter json;
  json.BeginObject();
  json.Key("query");
  json.String(kCreateBookDocument);
  json.Key("variables");
  json.BeginObject();
  json.Key("annotations");
  json.BeginArray();
  for (const CreateBookAnnotation& annotation : annotations) {
    json.BeginObject();
    json.Key("date");
    json.Int(annotation.date);
    json.Key("highlight");
    json.String(annotation.highlight);
    json.Key("note");
    json.String(annotation.note);
    json.Key("color");
    json.String(annotation.color);
    json.EndObject();
  }
  json.EndArray();
  json.Key("attribution");
  json.BeginObject();
  json.Key("source");
  json.String(kAttributionSource);
  json.EndObject();
  json.Key("book");
  WriteBookFilter(json, book);
  json.EndObject();
  json.EndObject();
  return json.Take();
}

std::string RefreshTokenBody(std::string_view refresh_token) {
  JsonWriter json;
  json.BeginObject();
  json.Key("query");
  json.String(kRefreshTokenDocument);
  json.Key("variables");
  json.BeginObject();
  json.Key("token");
  json.String(refresh_token);
  json.EndObject();
  json.EndObject();
  return json.Take();
}

}  // namespace bindle::graphql
