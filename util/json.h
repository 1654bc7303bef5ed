#pragma once
// JSON writing rules shared by every writer: invalid UTF-8 is replaced,
// never thrown, so no text from outside can break an answer or a file.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelo::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <typename J>
std::string Compact(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename J>
std::string Indented(const J& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The value, or JSON null when there is none.
template <typename T>
OrderedJson OrNull(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The text, or JSON null when it is empty.
inline OrderedJson NullIfEmpty(const std::string& text) {
  return text.empty() ? OrderedJson(nullptr) : OrderedJson(text);
}

// The value's string property; none when the value is no object, or the
// property is absent or holds another kind of value.
inline std::optional<std::string> StringMember(const Json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Calls visit(i, c) for each bracket c ('{', '}', '[' or ']') at text[i],
// i from start on, that stands outside a JSON string (escapes honoured),
// until visit returns false. True when the scan reached the end.
template <typename Visit>
bool ForEachBracket(std::string_view text, std::size_t start, Visit&& visit) {
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      if (!visit(i, c)) return false;
    }
  }
  return true;
}

// The deepest nesting that JSON from outside may have, as common JSON
// readers allow.
inline constexpr int kMaxNestingDepth = 64;

// True when no array or object in text nests deeper than kMaxNestingDepth.
// A linear scan, so it runs before any recursive step of a reader or writer.
inline bool NestingWithinLimit(std::string_view text) {
  int depth = 0;
  return ForEachBracket(text, 0, [&depth](std::size_t, char c) {
    if (c == '[' || c == '{') return ++depth <= kMaxNestingDepth;
    --depth;
    return true;
  });
}

// Parses JSON that comes from outside: a discarded value (is_discarded())
// when the text is not JSON or nests deeper than kMaxNestingDepth; never
// throws.
template <typename J = Json>
J ParseOrDiscarded(std::string_view text) {
  if (!NestingWithinLimit(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Reads JSON into a tree as the library's own reader does, but moves each
// string out of the reader instead of copying it (a large text is held
// once, in the tree), and lets the caller leave strings out: `keep` gets
// the name of the member a string stands in (for an array element, the
// array's member; empty at the top) and the string; a string it refuses
// becomes null.
template <typename J>
class MovingTreeBuilder {
 public:
  using Keep = std::function<bool(std::string_view member, const std::string& value)>;
  MovingTreeBuilder(J& root, Keep keep) : root_(root), keep_(std::move(keep)) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(typename J::number_integer_t value) { return Add(value); }
  bool number_unsigned(typename J::number_unsigned_t value) { return Add(value); }
  bool number_float(typename J::number_float_t value, const std::string&) { return Add(value); }
  bool string(std::string& value) {
    if (keep_ && !keep_(CurrentMember(), value)) return Add(nullptr);
    return Add(std::move(value));
  }
  bool binary(typename J::binary_t& value) { return Add(J::binary(std::move(value))); }
  bool start_object(std::size_t) { return Open(J::object()); }
  bool start_array(std::size_t) { return Open(J::array()); }
  bool key(std::string& key) {
    Frame& top = stack_.back();
    top.member = key;
    top.slot = &(*top.container)[std::move(key)];
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // An open container, the member being read in it (objects) and the
  // member that holds it.
  struct Frame {
    J* container;
    std::string held_by;
    std::string member;
    J* slot = nullptr;
  };

  std::string_view CurrentMember() const {
    if (stack_.empty()) return {};
    const Frame& top = stack_.back();
    return top.container->is_array() ? std::string_view(top.held_by) : std::string_view(top.member);
  }

  // Places the value in the innermost container (arrays and objects
  // inside it are only added to while they are innermost, so the pointers
  // on the stack stay valid).
  J* Place(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = stack_.back();
    if (top.container->is_array()) {
      top.container->push_back(std::move(value));
      return &top.container->back();
    }
    *top.slot = std::move(value);
    return top.slot;
  }
  bool Add(J value) {
    Place(std::move(value));
    return true;
  }
  bool Open(J value) {
    std::string held_by(CurrentMember());
    stack_.push_back(Frame{Place(std::move(value)), std::move(held_by), {}, nullptr});
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  Keep keep_;
  std::vector<Frame> stack_;
};

// As ParseOrDiscarded, holding each string once (MovingTreeBuilder) and
// leaving out the strings `keep` refuses.
template <typename J = Json>
J ParseMovingOrDiscarded(std::string_view text, typename MovingTreeBuilder<J>::Keep keep = nullptr) {
  if (!NestingWithinLimit(text)) return J(J::value_t::discarded);
  J root;
  MovingTreeBuilder<J> builder(root, std::move(keep));
  if (!J::sax_parse(text, &builder)) return J(J::value_t::discarded);
  return root;
}

// Parses JSON that comes from outside where bad JSON is an error: throws
// J's parse error, as J::parse does, when the text is not JSON or nests
// deeper than kMaxNestingDepth.
template <typename J = Json>
J Parse(std::string_view text, bool ignore_comments = false) {
  if (!NestingWithinLimit(text)) {
    throw J::parse_error::create(101, 0,
                                 "the JSON nests deeper than " + std::to_string(kMaxNestingDepth) + " levels", nullptr);
  }
  return J::parse(text, nullptr, /*allow_exceptions=*/true, ignore_comments);
}

}  // namespace quelo::json
