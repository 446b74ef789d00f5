/*
 * Turns the JSON text of an answer into the typed answer structs. Each decoder takes the same
 * path: parse under a limit on the number of values, collect the GraphQL error messages, find the
 * operation's object under "data", then copy its members out. The first step that fails ends the
 * decode with a protocol error. GraphQL errors are no such failure: they are returned inside the
 * answer for the caller to judge.
 */
#include "graphql/answer.h"

#include <nlohmann/json.hpp>

namespace bindle::graphql {
namespace {

using nlohmann::json;

// Names the place and the JSON type found, not the value, as in: "data.createBook.id" is number,
// want string. An empty path stands for the root.
Error TypeError(std::string_view path, const json& value, std::string_view want) {
  std::string where = path.empty() ? "the answer" : "\"" + std::string(path) + "\"";
  return Error(ErrorCode::kProtocol,
               "invalid answer: " + where + " is " + value.type_name() + ", want " + std::string(want));
}

// The parser's message without its "[json.exception...]" tag and without
// everything from the "last read" excerpt on, which would copy part of the
// answer into logs. The excerpt has no end marker the answer itself cannot
// forge, so the "; expected ..." hint that may follow it goes too.
std::string ParseErrorText(const json::parse_error& e) {
  std::string text = e.what();
  // The tag is cut only when the text begins with it, so a "] " further on in another message
  // removes nothing.
  if (size_t tag_end = text.find("] "); text.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
    text.erase(0, tag_end + 2);
  }
  if (size_t excerpt = text.find("; last read: '"); excerpt != std::string::npos) text.erase(excerpt);
  return "invalid JSON: " + text;
}

// The member `key` of `object`, or nullptr when it is missing or null.
// `object` itself must be an object or null.
Result<const json*> Member(const json& object, std::string_view path, const char* key) {
  // A null parent counts as one without members, so callers need no check of their own. The
  // pointer returned points into `object`'s tree and is valid only while that tree lives.
  if (object.is_null()) return nullptr;
  if (!object.is_object()) return TypeError(path, object, "object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// When the member is missing or null, `out` keeps what it held, so callers pass in a string that
// is still empty.
Status ReadString(const json& object, std::string_view path, const char* key, std::string& out) {
  ASSIGN_OR_RETURN(const json* value, Member(object, path, key));
  if (value == nullptr) return OkStatus();
  std::string member_path = std::string(path) + "." + key;
  if (!value->is_string()) return TypeError(member_path, *value, "string");
  out = value->get<std::string>();
  return OkStatus();
}

Status ReadStrings(const json& object, std::string_view path, const char* key, std::vector<std::string>& out) {
  ASSIGN_OR_RETURN(const json* value, Member(object, path, key));
  if (value == nullptr) return OkStatus();
  std::string member_path = std::string(path) + "." + key;
  if (!value->is_array()) return TypeError(member_path, *value, "array");
  for (const json& element : *value) {
    if (element.is_null()) {
      // A null element becomes an empty string rather than being skipped, so the others keep their
      // positions: ["A", null] gives "A" and "".
      out.emplace_back();
    } else if (element.is_string()) {
      out.push_back(element.get<std::string>());
    } else {
      return TypeError(member_path + "[]", element, "string");
    }
  }
  return OkStatus();
}

// The parsed tree costs up to some 30 bytes of memory per byte of answer
// ("[{},{},...]"): the count of values bounds it, far above any real answer.
constexpr std::size_t kMaxValues = 100000;

// Thrown from the parser callback to stop the parse at once; returning false there would only
// discard the value and read on.
struct TooManyValues {};

Result<json> Parse(std::string_view body) {
  std::size_t values = 0;
  auto count = [&values](int, json::parse_event_t event, json&) {
    // Scalars count once and containers count at their start only, so "[{},{}]" makes 3. Keys and
    // container ends are left out.
    if (event == json::parse_event_t::value || event == json::parse_event_t::object_start ||
        event == json::parse_event_t::array_start) {
      // Exactly kMaxValues values pass; the next one throws before more of the tree is built.
      if (++values > kMaxValues) throw TooManyValues();
    }
    return true;
  };
  try {
    return json::parse(body, count);
  } catch (const TooManyValues&) {
    return Error(ErrorCode::kProtocol, "invalid answer: more than " + std::to_string(kMaxValues) + " values");
  } catch (const json::parse_error& e) {
    return Error(ErrorCode::kProtocol, ParseErrorText(e));
  } catch (const std::exception& e) {
    // The text of other exceptions is dropped, because ParseErrorText knows only how to trim the
    // parser's own messages. This handler must come last, as parse_error derives from
    // std::exception.
    return Error(ErrorCode::kProtocol, "invalid JSON");
  }
}

// Gives one message per entry, even an empty one for an entry without "message". {"errors":[{}]}
// therefore still yields a non-empty list, which is what the client tests to see that the
// operation failed; an empty array yields none.
Result<std::vector<std::string>> ReadErrors(const json& root) {
  std::vector<std::string> messages;
  ASSIGN_OR_RETURN(const json* errors, Member(root, "", "errors"));
  if (errors == nullptr) return messages;
  if (!errors->is_array()) return TypeError("errors", *errors, "array");
  for (const json& error : *errors) {
    std::string message;
    RETURN_IF_ERROR(ReadString(error, "errors[]", "message", message));
    messages.push_back(std::move(message));
  }
  return messages;
}

// The object at data.<operation>, or nullptr when either is missing or null.
Result<const json*> Payload(const json& root, const char* operation) {
  // An answer with "data" null, as GraphQL may send beside its errors, ends here as nullptr and
  // not as an error, so the messages already read still reach the caller.
  ASSIGN_OR_RETURN(const json* data, Member(root, "", "data"));
  if (data == nullptr) return nullptr;
  ASSIGN_OR_RETURN(const json* payload, Member(*data, "data", operation));
  if (payload != nullptr && !payload->is_object()) {
    return TypeError(std::string("data.") + operation, *payload, "object");
  }
  return payload;
}

}  // namespace

Result<ResolveBookAnswer> DecodeResolveBook(std::string_view body) {
  // `root` owns the tree that `book` points into, so it has to stay in scope until the members are
  // copied.
  ASSIGN_OR_RETURN(json root, Parse(body));
  ResolveBookAnswer answer;
  ASSIGN_OR_RETURN(answer.errors, ReadErrors(root));
  ASSIGN_OR_RETURN(const json* book, Payload(root, "resolveBook"));
  if (book != nullptr) {
    // Filled apart and moved in at the end, so `answer.book` is set only when the service sent an
    // object. An empty object gives a book with an empty title, while null gives nullopt.
    ResolvedBook resolved;
    RETURN_IF_ERROR(ReadString(*book, "data.resolveBook", "title", resolved.title));
    RETURN_IF_ERROR(ReadStrings(*book, "data.resolveBook", "authors", resolved.authors));
    answer.book = std::move(resolved);
  }
  return answer;
}

Result<CreateBookAnswer> DecodeCreateBook(std::string_view body) {
  ASSIGN_OR_RETURN(json root, Parse(body));
  CreateBookAnswer answer;
  ASSIGN_OR_RETURN(answer.errors, ReadErrors(root));
  ASSIGN_OR_RETURN(const json* book, Payload(root, "createBook"));
  // The book is not optional here: a null "createBook" and an object without "id" both leave the
  // id empty.
  if (book != nullptr) {
    RETURN_IF_ERROR(ReadString(*book, "data.createBook", "id", answer.book.id));
    RETURN_IF_ERROR(ReadString(*book, "data.createBook", "title", answer.book.title));
  }
  return answer;
}

Result<RefreshTokenAnswer> DecodeRefreshToken(std::string_view body) {
  ASSIGN_OR_RETURN(json root, Parse(body));
  RefreshTokenAnswer answer;
  ASSIGN_OR_RETURN(answer.errors, ReadErrors(root));
  ASSIGN_OR_RETURN(const json* tokens, Payload(root, "refreshToken"));
  // Missing tokens stay empty without an error. Client::RefreshToken refuses an empty access token
  // afterwards but passes an empty refresh token on.
  if (tokens != nullptr) {
    RETURN_IF_ERROR(ReadString(*tokens, "data.refreshToken", "accessToken", answer.tokens.access_token));
    RETURN_IF_ERROR(ReadString(*tokens, "data.refreshToken", "refreshToken", answer.tokens.refresh_token));
  }
  return answer;
}

}  // namespace bindle::graphql
