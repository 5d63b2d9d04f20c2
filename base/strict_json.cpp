/*
 * Reads JSON in two ways under one nesting limit. For a whole value, value_end cuts out the first
 * one in the text, StrictSax feeds it to nlohmann's DOM builder while refusing repeated names and
 * deep nesting, and Object then reads members from the result. Cursor walks the text itself
 * through one index, at_, which moves only forward: a caller opens a container with take, then
 * alternates next_element or next_key with reading a value. Both ways turn an offset into a line
 * and column through at_position.
 */
#include "base/strict_json.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "base/code_points.hpp"
#include "base/hex_digit.hpp"

namespace quorvel::json {

namespace {

constexpr std::size_t max_depth = 127;

// Builds the value like nlohmann's DOM parser and refuses what our rules
// refuse on the way: a member given twice and nesting past the limit.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit StrictSax(Json& out) : Base(out, false) {}

  // These methods hide the base's, which are not virtual; sax_parse is a template on the handler's
  // type and so calls the ones here. Each passes its event on to Base, without which the built
  // value would lack that part.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    keys_.emplace_back();
    return Base::start_array(n);
  }
  bool end_array() {
    keys_.pop_back();
    --depth_;
    return Base::end_array();
  }
  bool key(string_t& name) {
    if (!keys_.back().insert(name).second) {
      message_ = fmt::format("duplicate field `{}`", name);
      return false;
    }
    return Base::key(name);
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    position_ = position;
    if (message_.empty()) message_ = syntax_text(e.what());
    return false;
  }

  const std::string& message() const { return message_; }
  std::size_t position() const { return position_; }

 private:
  bool enter() {
    // Counts before comparing, so the 127th open level passes and the 128th is refused.
    if (++depth_ > max_depth) {
      message_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }
  static std::string syntax_text(std::string_view what) {
    // nlohmann's text: "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error ... ; last read:
    // ..."
    const auto colon = what.find(": ");
    std::string_view rest = colon == std::string_view::npos ? what : what.substr(colon + 2);
    // 35 is the length of the prefix just tested. A text ending in "syntax error while parsing
    // value - invalid literal; last read: 'x'" comes out as "invalid literal".
    if (rest.starts_with("syntax error while parsing value - ")) rest.remove_prefix(35);
    if (rest.find("unexpected end of input") != std::string_view::npos) return "EOF while parsing a value";
    if (const auto semi = rest.find("; last read"); semi != std::string_view::npos) rest = rest.substr(0, semi);
    return std::string(rest);
  }

  // One set for each open object or array, innermost last. Arrays push an empty one too, so that
  // every end pops exactly what its start pushed and back() is again the enclosing object's set.
  std::vector<std::set<std::string>> keys_;
  std::size_t depth_ = 0;
  std::string message_;
  std::size_t position_ = 0;
};

std::string at_position(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of the text ends: nlohmann reads only whole
// texts, so the value's end is found by matching brackets and strings.
std::size_t value_end(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  // Only the depth is tracked, not which bracket closes which: "[}" ends after its second
  // character and is left for the parser to refuse. At depth 0 a scalar ends before a blank or
  // comma, so "1 2" gives 1.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so that an escaped quote does not end the string. A
      // backslash at the very end moves i past the text, and the last return still gives the
      // text's size.
      if (c == '\\') ++i;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (is_blank(c) || c == ',')) {
      return i;
    }
  }
  return text.size();
}

}  // namespace

Result<Json> parse(std::string_view text) {
  const std::size_t end = value_end(text);
  std::size_t rest = end;
  while (rest < text.size() && is_blank(text[rest])) ++rest;
  Json out;
  StrictSax sax(out);
  const bool ok = Json::sax_parse(text.substr(0, end), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) {
    std::size_t position = sax.position();
    // StrictSax's own refusals stop the parser without a call to parse_error, so the position is
    // still 0; the end of the value is used instead.
    if (sax.message().starts_with("duplicate") || sax.message().starts_with("recursion")) position = end;
    return fail(sax.message() + at_position(text, position), ErrorKind::invalid_data);
  }
  // rest is the index of the first character too many, and one more makes the column count it: "{}
  // x" fails at column 4.
  if (rest < text.size()) return fail("trailing characters" + at_position(text, rest + 1), ErrorKind::invalid_data);
  return out;
}

void Cursor::blanks() {
  while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
}

char Cursor::peek() {
  blanks();
  return at_ < text_.size() ? text_[at_] : '\0';
}

bool Cursor::take(char c) {
  // peek gives '\0' at the end as well, so the size check keeps at_ from passing the end of the
  // text.
  if (peek() != c || at_ >= text_.size()) return false;
  ++at_;
  return true;
}

Error Cursor::error(std::string_view message) const {
  return Error(std::string(message) + at_position(text_, at_), ErrorKind::invalid_data);
}

// On success at_ stands just behind the closing quote. Escapes are decoded on the way, and a
// failure drops what was gathered.
Result<std::string> Cursor::text() {
  if (peek() != '"') return fail(wrong_type("a string"));
  ++at_;
  std::string out;
  auto hex4 = [&]() -> std::optional<std::uint32_t> {
    // at_ never exceeds the size, so the subtraction cannot wrap. With fewer than four characters
    // left none is taken; otherwise reading stops behind the first that is no hex digit.
    if (text_.size() - at_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(text_[at_++]);
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  };
  while (true) {
    if (at_ >= text_.size()) return fail(error("EOF while parsing a string"));
    const char c = text_[at_++];
    if (c == '"') return out;
    if (static_cast<unsigned char>(c) < 0x20)
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Only whole UTF-8 comes out: the records are written back as JSON.
      std::size_t length = 0;
      (void)next_code_point(text_, at_ - 1, length);
      // A byte from 0x80 up is never a whole character in UTF-8, so a length of 1 is refused. at_
      // is already past the first byte, hence the start at at_ - 1 and the step of length - 1.
      if (length == 1) return fail(error("invalid unicode code point"));
      out.append(text_.substr(at_ - 1, length));
      at_ += length - 1;
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at_ >= text_.size()) return fail(error("EOF while parsing a string"));
    switch (const char e = text_[at_++]; e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = hex4();
        if (!cp) return fail(error("invalid escape"));
        if (*cp >= 0xDC00 && *cp < 0xE000) return fail(error("lone trailing surrogate in hex escape"));
        if (*cp >= 0xD800 && *cp < 0xDC00) {
          if (text_.substr(at_, 2) != "\\u") return fail(error("unexpected end of hex escape"));
          at_ += 2;
          auto low = hex4();
          if (!low) return fail(error("invalid escape"));
          if (*low < 0xDC00 || *low >= 0xE000) return fail(error("lone leading surrogate in hex escape"));
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(*cp));
        break;
      }
      default: return fail(error("invalid escape"));
    }
  }
}

// Skips no blanks, so callers peek first. What follows the word is not looked at: after "nullx"
// the "x" is left for the next call.
Result<void> Cursor::literal(std::string_view word) {
  for (const char c : word) {
    if (at_ >= text_.size()) return fail(error("EOF while parsing a value"));
    if (text_[at_++] != c) return fail(error("expected ident"));
  }
  return {};
}

Result<Json> Cursor::scalar() {
  switch (peek()) {
    case '"': return Json(QV_TRY(text()));
    case 't': QV_TRY(literal("true")); return Json(true);
    case 'f': QV_TRY(literal("false")); return Json(false);
    case 'n': QV_TRY(literal("null")); return Json(nullptr);
    case '\0':
      if (at_ >= text_.size()) return fail(error("EOF while parsing a value"));
      break;
    default: break;
  }
  const char c = text_[at_];
  if (c != '-' && (c < '0' || c > '9')) {
    // Takes the offending character first, so that the error's column counts it; the other readers
    // step forward before an error for the same reason.
    ++at_;
    return fail(error("expected value"));
  }
  const std::size_t start = at_;
  while (at_ < text_.size() && std::string_view("+-.eE0123456789").find(text_[at_]) != std::string_view::npos) ++at_;
  // The run above only gathers characters that may occur in a number; nlohmann judges their order,
  // so "1-2" is gathered whole and refused here. The false makes it return a discarded value
  // instead of throwing.
  Json number = Json::parse(text_.substr(start, at_ - start), nullptr, false);
  if (number.is_discarded() || !number.is_number()) return fail(error("invalid number"));
  return number;
}

Result<bool> Cursor::next_element(bool first) {
  // Pass first as true only right after "[". A comma there is not refused here: for "[,1]" this
  // returns true, and reading the element then fails with "expected value".
  if (first) return !take(']');
  if (take(',')) {
    if (take(']')) return fail(error("trailing comma"));
    return true;
  }
  if (take(']')) return false;
  if (peek() == '\0') return fail(error("EOF while parsing a list"));
  ++at_;
  return fail(error("expected `,` or `]`"));
}

// The result is optional so that a member named "" can be told from the end of the object. Names
// are not compared here; noticing a repeated one is up to the caller.
Result<std::optional<std::string>> Cursor::next_key(bool first) {
  if (!first) {
    if (take('}')) return std::optional<std::string>();
    if (!take(',')) {
      if (peek() == '\0') return fail(error("EOF while parsing an object"));
      ++at_;
      return fail(error("expected `,` or `}`"));
    }
    if (take('}')) return fail(error("trailing comma"));
  } else if (take('}')) {
    return std::optional<std::string>();
  }
  if (peek() != '"') {
    if (at_ >= text_.size()) return fail(error("EOF while parsing an object"));
    ++at_;
    return fail(error("key must be a string"));
  }
  return std::optional<std::string>(QV_TRY(text()));
}

Result<void> Cursor::colon() {
  if (take(':')) return {};
  if (peek() == '\0') return fail(error("EOF while parsing an object"));
  ++at_;
  return fail(error("expected `:`"));
}

// depth is the level of the value about to be read, and the check comes before any recursion,
// which bounds the stack used by hostile nesting. skip starts at 1, whatever containers the caller
// has already opened.
Result<void> Cursor::skip_at(std::size_t depth) {
  if (depth > max_depth) return fail(error("recursion limit exceeded"));
  if (take('[')) {
    for (bool first = true; QV_TRY(next_element(first)); first = false) QV_TRY(skip_at(depth + 1));
    return {};
  }
  if (take('{')) {
    for (bool first = true; QV_TRY(next_key(first)); first = false) {
      QV_TRY(colon());
      QV_TRY(skip_at(depth + 1));
    }
    return {};
  }
  QV_TRY(scalar());
  return {};
}

Result<void> Cursor::skip() { return skip_at(1); }

Error Cursor::wrong_type(std::string_view wanted) {
  const char c = peek();
  if (c == '[' || c == '{') {
    ++at_;
    return error(fmt::format("invalid type: {}, expected {}", c == '[' ? "sequence" : "map", wanted));
  }
  // A malformed scalar reports its own syntax error rather than the type: where a string is
  // wanted, "trux" gives "expected ident".
  auto value = scalar();
  if (!value) return std::move(value).error();
  return error(invalid_type(*value, wanted).message());
}

Result<bool> Cursor::boolean() {
  const char c = peek();
  // With the first letter checked, scalar either returns a boolean or fails, so get<bool> cannot
  // meet another type.
  if (c != 't' && c != 'f') return fail(wrong_type("a boolean"));
  return QV_TRY(scalar()).get<bool>();
}

Result<std::optional<std::string>> Cursor::optional_text() {
  if (peek() == 'n') {
    QV_TRY(literal("null"));
    return std::optional<std::string>();
  }
  return std::optional<std::string>(QV_TRY(text()));
}

Result<void> Cursor::finish() {
  if (peek() == '\0' && at_ >= text_.size()) return {};
  ++at_;
  return fail(error("trailing characters"));
}

Error at_end(Error error, std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  // Turns the index of the last character that is no blank into an offset behind it: "{}" and a
  // newline give 2, thus column 2. A text of blanks alone gives 0.
  end = end == std::string_view::npos ? 0 : end + 1;
  return Error(error.message() + at_position(text, end), error.kind());
}

// dump throws on a string that is not valid UTF-8, which matters for values built in code.
std::string compact(const Json& value) { return value.dump(); }

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // dump adds the quotes and escapes, so a string with a newline still makes a one-line message.
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& found, std::string_view wanted) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), wanted), ErrorKind::invalid_data);
}

Result<std::string> as_text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max, std::string_view wanted) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max)
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, wanted), ErrorKind::invalid_data);
    return n;
  }
  // Also true for unsigned numbers, so the branch above must come first. nlohmann's parser stores
  // only negative integers as signed, so a parsed -5 ends here as "invalid value", while 5.0 is a
  // float and becomes "invalid type".
  if (value.is_number_integer())
    return fail(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), wanted),
                ErrorKind::invalid_data);
  return fail(invalid_type(value, wanted));
}

// The Object keeps a pointer to value, and find and require return pointers into it, so value must
// outlive them all.
Result<Object> Object::of(const Json& value, std::string_view wanted) {
  if (!value.is_object()) return fail(invalid_type(value, wanted));
  return Object(value);
}

const Json* Object::find(std::string_view name) const {
  const auto it = value_->find(name);
  return it == value_->end() ? nullptr : &*it;
}

Result<const Json*> Object::require(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return fail(fmt::format("missing field `{}`", name), ErrorKind::invalid_data);
  return v;
}

Result<std::string> Object::text(std::string_view name) const { return as_text(*QV_TRY(require(name))); }

Result<std::optional<std::string>> Object::optional_text(std::string_view name) const {
  const Json* v = find(name);
  // A null counts as missing here, whereas boolean_or uses its fallback only for a missing member
  // and refuses null.
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(QV_TRY(as_text(*v)));
}

Result<bool> Object::boolean(std::string_view name) const { return as_bool(*QV_TRY(require(name))); }

Result<bool> Object::boolean_or(std::string_view name, bool fallback) const {
  const Json* v = find(name);
  return v ? as_bool(*v) : Result<bool>(fallback);
}

Result<std::uint64_t> Object::unsigned_int(std::string_view name, std::uint64_t max) const {
  // The label follows from max: a 70000 against 65535 fails with "expected u16", and a larger max
  // is always called u64.
  return as_unsigned(*QV_TRY(require(name)), max, max <= 65535 ? "u16" : "u64");
}

}  // namespace quorvel::json
