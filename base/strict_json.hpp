#pragma once
// Reading JSON texts by one strict set of rules (the control server's
// stored settings, the daemon's audit lines): unknown members are skipped, a
// member given twice is "duplicate field `name`", a missing required one
// "missing field `name`", a value of the wrong JSON type "invalid type:
// <found>, expected <wanted>", an integer out of range "invalid value:
// <found>, expected <wanted>", nothing but blanks after the record
// ("trailing characters"), and at most 127 levels of nesting ("recursion
// limit exceeded"). Syntax errors carry " at line <n> column <m>".
//
// Members are written in declared order with nlohmann's ordered_json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace quorvel::json {

using Json = nlohmann::ordered_json;

// Parses one JSON text by the rules above (syntax, duplicates, depth,
// trailing characters).
Result<Json> parse(std::string_view text);

// A record's reading error, with the position where reading stopped: the
// record's end, since members are checked once the whole text is parsed.
Error at_end(Error error, std::string_view text);

// Compact text, no blanks between tokens.
std::string compact(const Json& value);

// "string \"x\"", "integer `5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& value);
Error invalid_type(const Json& found, std::string_view wanted);

// Reading the members of one object: every read takes the member's name and
// fails with the texts above.
class Object {
 public:
  // Fails with invalid_type when the value is no object.
  static Result<Object> of(const Json& value, std::string_view wanted);

  const Json* find(std::string_view name) const;
  Result<const Json*> require(std::string_view name) const;

  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<bool> boolean_or(std::string_view name, bool fallback) const;
  Result<std::uint64_t> unsigned_int(std::string_view name, std::uint64_t max) const;

 private:
  explicit Object(const Json& value) : value_(&value) {}
  const Json* value_;
};

// Reading one JSON text a token at a time, for records whose errors must
// say where reading stopped (a member given twice: at that member's name; a
// missing one: at the object's end; a value of the wrong type: at that
// value). Every error ends with " at line <n> column <m>", the column of the
// last character read. Nothing is kept of a value that is skipped, so a
// member that is not the record's may come any number of times.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // The next character after blanks, not taken; '\0' at the end.
  char peek();
  // Takes `c` when it comes next after blanks.
  bool take(char c);
  Result<std::string> text();
  // Null is none.
  Result<std::optional<std::string>> optional_text();
  Result<bool> boolean();
  // Any one value, read and dropped.
  Result<void> skip();
  // After "[": whether another element follows (false: "]" was taken).
  Result<bool> next_element(bool first);
  // After "{": the next member's name, its ":" not yet taken; none when
  // "}" was taken.
  Result<std::optional<std::string>> next_key(bool first);
  Result<void> colon();
  // What a value of the wrong kind fails with: a whole scalar is read, of
  // an array or object only its opening bracket.
  Error wrong_type(std::string_view wanted);
  // Nothing but blanks may follow.
  Result<void> finish();

  // `message` placed where reading stopped.
  Error error(std::string_view message) const;

 private:
  Result<Json> scalar();
  Result<void> skip_at(std::size_t depth);
  Result<void> literal(std::string_view word);
  void blanks();

  std::string_view text_;
  std::size_t at_ = 0;
};

Result<std::string> as_text(const Json& value);
Result<bool> as_bool(const Json& value);
Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max, std::string_view wanted);

}  // namespace quorvel::json
