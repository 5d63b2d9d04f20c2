#pragma once
// Reading records (QV_RECORD) from parsed TOML values, by one set of rules
// for every record kept as TOML:
//
//   a table      keys are the field names, compared byte for byte; keys the
//                record does not name are skipped at every level; a key
//                given twice is an error; absent keys are examined in field
//                order after every present key was read, the first required
//                one failing with "missing field `name`"
//   an array     the fields by position
//   values       of the field's own type only ("invalid type: string \"x\",
//                expected a boolean"), integers within the field's range
//                ("invalid value: integer `70000`, expected u16")
//
// Errors inside a nested value carry its key path and position ("key
// `control_addrs.relays` at line 3, column 12") in front of the message.
// A record says which of its fields may be absent by specializing Shape.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/error.hpp"
#include "proto/diag.hpp"
#include "proto/record.hpp"

namespace quorvel::proto::toml_read {

// A read error before its key path and position are put in front.
struct Failure {
  std::string message;
  std::vector<std::string> path;  // innermost key last
  toml::source_position at{};
};

template <class T>
using Read = quorvel::expected<T, Failure>;

inline quorvel::unexpected<Failure> failure(std::string message, const toml::node& where) {
  return quorvel::unexpected<Failure>(Failure{std::move(message), {}, where.source().begin});
}

// ---- integers beyond signed 64 bits -------------------------------------------------
//
// The TOML reader holds integers in signed 64 bits and refuses the text of a
// larger one. parse_toml_document (proto/toml_records.hpp) reads such a
// literal instead: the document is parsed again with the literal replaced, in
// place and at the same length, by a string that holds its sign and its
// magnitude in hex, and that string node is marked as a big integer by a flag
// that the reader never sets itself. Every reader below takes a marked node
// for the integer it stands for.

inline constexpr auto big_integer_flag = static_cast<toml::value_flags>(1u << 8);

using u128 = unsigned __int128;
inline constexpr u128 u64_max = std::numeric_limits<std::uint64_t>::max();
inline constexpr u128 i128_max = (u128(1) << 127) - 1;

struct BigInteger {
  bool negative = false;
  u128 magnitude = 0;
};

inline std::string decimal(u128 v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

inline std::optional<BigInteger> big_integer(const toml::node& v) {
  const auto* s = v.as_string();
  if (!s || (s->flags() & big_integer_flag) == toml::value_flags::none) return std::nullopt;
  std::string_view text = s->get();
  BigInteger big;
  if (!text.empty() && text.front() == '-') {
    big.negative = true;
    text.remove_prefix(1);
  }
  for (char c : text) big.magnitude = big.magnitude * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
  return big;
}

// The value as the record's error texts show it, and the width that holds it
// ("" for one that unsigned 64 bits hold).
inline std::string big_text(const BigInteger& big) { return (big.negative ? "-" : "") + decimal(big.magnitude); }
inline std::string_view big_width(const BigInteger& big) {
  if (big.negative) return " as i128";
  if (big.magnitude <= u64_max) return "";
  return big.magnitude <= i128_max ? " as i128" : " as u128";
}

inline std::string found(const toml::node& v) {
  if (auto big = big_integer(v)) return fmt::format("integer `{}`{}", big_text(*big), big_width(*big));
  if (auto s = v.as_string()) return "string " + diag_text(s->get());
  if (auto i = v.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = v.as_floating_point()) {
    double d = f->get();
    std::string text = std::isnan(d) ? "NaN" : std::isinf(d) ? (d < 0 ? "-inf" : "inf") : fmt::format("{}", d);
    if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return fmt::format("floating point `{}`", text);
  }
  if (auto b = v.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (v.is_array()) return "sequence";
  return "map";  // tables, dates and times
}

inline quorvel::unexpected<Failure> wrong_type(const toml::node& v, std::string_view expected) {
  return failure(fmt::format("invalid type: {}, expected {}", found(v), expected), v);
}

// ---- field values -----------------------------------------------------------------

template <class T>
struct FieldReader;

template <>
struct FieldReader<std::string> {
  static Read<std::string> read(const toml::node& v) {
    if (big_integer(v)) return wrong_type(v, "a string");
    if (auto s = v.as_string()) return s->get();
    return wrong_type(v, "a string");
  }
};

template <>
struct FieldReader<std::optional<std::string>> {
  static Read<std::optional<std::string>> read(const toml::node& v) {
    auto s = FieldReader<std::string>::read(v);
    if (!s) return quorvel::unexpected<Failure>(std::move(s).error());
    return std::optional<std::string>(std::move(*s));
  }
};

template <>
struct FieldReader<bool> {
  static Read<bool> read(const toml::node& v) {
    if (auto b = v.as_boolean()) return b->get();
    return wrong_type(v, "a boolean");
  }
};

template <>
struct FieldReader<std::uint64_t> {
  static Read<std::uint64_t> read(const toml::node& v) {
    if (auto big = big_integer(v)) {
      if (!big->negative && big->magnitude <= u64_max) return static_cast<std::uint64_t>(big->magnitude);
      return failure(fmt::format("invalid type: integer `{}`{}, expected u64", big_text(*big), big_width(*big)), v);
    }
    auto i = v.as_integer();
    if (!i) return wrong_type(v, "u64");
    if (i->get() < 0) return failure(fmt::format("invalid value: integer `{}`, expected u64", i->get()), v);
    return static_cast<std::uint64_t>(i->get());
  }
};

template <>
struct FieldReader<std::vector<std::string>> {
  static Read<std::vector<std::string>> read(const toml::node& v) {
    auto a = v.as_array();
    if (!a) return wrong_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const toml::node& e : *a) {
      auto s = FieldReader<std::string>::read(e);
      if (!s) return quorvel::unexpected<Failure>(std::move(s).error());
      out.push_back(std::move(*s));
    }
    return out;
  }
};

// ---- records -------------------------------------------------------------------------

// Which fields may be absent: from `defaults_from` on they take the value of
// a fresh record in both forms; optional fields before it only in a table.
// Every record read here specializes it.
template <class T>
struct Shape;

template <class T>
Read<T> read_record(const toml::node& v);

template <class T>
Read<T> read_field(const toml::node& v) {
  if constexpr (Record<T>)
    return read_record<T>(v);
  else
    return FieldReader<T>::read(v);
}

template <class T>
Read<T> read_from_table(const toml::table& table, const toml::node& where) {
  T out{};
  constexpr std::size_t n = field_count<T>();
  std::array<bool, n> seen{};
  for (const auto& entry : table) {
    // Plain references: clang 14 cannot capture structured bindings.
    const toml::key& key = entry.first;
    const toml::node& value = entry.second;
    std::optional<Failure> failed;
    std::size_t index = 0;
    for_each_field(out, [&](std::string_view name, auto& field) {
      if (name == key.str()) {
        if (seen[index]) {
          failed = Failure{fmt::format("duplicate field `{}`", name), {}, value.source().begin};
          return false;
        }
        seen[index] = true;
        auto r = read_field<std::remove_cvref_t<decltype(field)>>(value);
        if (!r) {
          failed = std::move(r).error();
          failed->path.insert(failed->path.begin(), std::string(name));
          return false;
        }
        field = std::move(*r);
        return false;
      }
      ++index;
      return true;
    });
    if (failed) return quorvel::unexpected<Failure>(std::move(*failed));
  }
  std::optional<Failure> missing;
  std::size_t index = 0;
  for_each_field(out, [&](std::string_view name, auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    bool may_be_absent = index >= Shape<T>::defaults_from || detail::is_specialization_v<F, std::optional>;
    if (!seen[index] && !may_be_absent) {
      missing = Failure{fmt::format("missing field `{}`", name), {}, where.source().begin};
      return false;
    }
    ++index;
    return true;
  });
  if (missing) return quorvel::unexpected<Failure>(std::move(*missing));
  return out;
}

template <class T>
Read<T> read_from_array(const toml::array& array) {
  T out{};
  std::optional<Failure> failed;
  std::size_t index = 0;
  for_each_field(out, [&](std::string_view name, auto& field) {
    if (index >= array.size()) {
      if (index < Shape<T>::defaults_from)
        failed = Failure{fmt::format("invalid length {}, expected struct {} with {} elements", array.size(),
                                     record_name<T>(), field_count<T>()),
                         {},
                         array.source().begin};
      return false;
    }
    auto r = read_field<std::remove_cvref_t<decltype(field)>>(*array.get(index));
    if (!r) {
      failed = std::move(r).error();
      return false;
    }
    field = std::move(*r);
    ++index;
    return true;
  });
  if (failed) return quorvel::unexpected<Failure>(std::move(*failed));
  return out;
}

template <class T>
Read<T> read_record(const toml::node& v) {
  if (big_integer(v)) return wrong_type(v, fmt::format("struct {}", record_name<T>()));
  if (auto table = v.as_table()) return read_from_table<T>(*table, v);
  if (auto array = v.as_array()) return read_from_array<T>(*array);
  if (v.is_date() || v.is_time() || v.is_date_time()) return read_from_table<T>(toml::table{}, v);
  return wrong_type(v, fmt::format("struct {}", record_name<T>()));
}



// ---- further field types -------------------------------------------------------------

template <>
struct FieldReader<std::uint16_t> {
  static Read<std::uint16_t> read(const toml::node& v) {
    if (auto big = big_integer(v))
      return failure(fmt::format("invalid value: integer `{}`, expected u16", big_text(*big)), v);
    auto i = v.as_integer();
    if (!i) return wrong_type(v, "u16");
    if (i->get() < 0 || i->get() > 65535)
      return failure(fmt::format("invalid value: integer `{}`, expected u16", i->get()), v);
    return static_cast<std::uint16_t>(i->get());
  }
};

template <>
struct FieldReader<float> {
  static Read<float> read(const toml::node& v) {
    if (auto big = big_integer(v)) return (big->negative ? -1.0f : 1.0f) * static_cast<float>(big->magnitude);
    if (auto f = v.as_floating_point()) return static_cast<float>(f->get());
    if (auto i = v.as_integer()) return static_cast<float>(i->get());
    return wrong_type(v, "f32");
  }
};

template <class T>
struct FieldReader<std::optional<T>> {
  static Read<std::optional<T>> read(const toml::node& v) {
    auto r = read_field<T>(v);
    if (!r) return quorvel::unexpected<Failure>(std::move(r).error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct FieldReader<std::vector<T>> {
  static Read<std::vector<T>> read(const toml::node& v) {
    auto a = v.as_array();
    if (!a) return wrong_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(a->size());
    for (const toml::node& e : *a) {
      auto r = read_field<T>(e);
      if (!r) return quorvel::unexpected<Failure>(std::move(r).error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
struct FieldReader<std::map<std::string, T>> {
  static Read<std::map<std::string, T>> read(const toml::node& v) {
    auto t = v.as_table();
    if (!t) return wrong_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& entry : *t) {
      const toml::key& key = entry.first;
      auto r = read_field<T>(entry.second);
      if (!r) {
        auto failed = std::move(r).error();
        failed.path.insert(failed.path.begin(), std::string(key.str()));
        return quorvel::unexpected<Failure>(std::move(failed));
      }
      out[std::string(key.str())] = std::move(*r);
    }
    return out;
  }
};

template <>
struct FieldReader<std::pair<std::string, std::string>> {
  static Read<std::pair<std::string, std::string>> read(const toml::node& v) {
    auto a = v.as_array();
    if (!a) return wrong_type(v, "a tuple of size 2");
    if (a->size() != 2) return failure(fmt::format("invalid length {}, expected a tuple of size 2", a->size()), v);
    auto first = FieldReader<std::string>::read(*a->get(0));
    if (!first) return quorvel::unexpected<Failure>(std::move(first).error());
    auto second = FieldReader<std::string>::read(*a->get(1));
    if (!second) return quorvel::unexpected<Failure>(std::move(second).error());
    return std::pair<std::string, std::string>(std::move(*first), std::move(*second));
  }
};

// ---- keys the records do not name ------------------------------------------------------
//
// The readers skip them; a file's owner is told of each, so that a misspelt
// setting is not lost in silence: "unknown key `netwrk` at line 2".

struct SkippedKey {
  std::string path;  // "window", or "website.colour" inside a table
  toml::source_index line = 0;
};

template <class T>
void collect_skipped(const toml::node& v, const std::string& path, std::vector<SkippedKey>& out);

template <class T>
void collect_skipped_in_table(const toml::table& table, const std::string& path, std::vector<SkippedKey>& out) {
  T probe{};
  for (const auto& entry : table) {
    const toml::key& key = entry.first;
    const std::string at = path.empty() ? std::string(key.str()) : path + "." + std::string(key.str());
    bool named = false;
    for_each_field(probe, [&](std::string_view name, auto& field) {
      if (name != key.str()) return true;
      named = true;
      collect_skipped<std::remove_cvref_t<decltype(field)>>(entry.second, at, out);
      return false;
    });
    if (!named) {
      const toml::source_index line =
          key.source().begin.line ? key.source().begin.line : entry.second.source().begin.line;
      out.push_back(SkippedKey{at, line});
    }
  }
}

template <class T>
void collect_skipped(const toml::node& v, const std::string& path, std::vector<SkippedKey>& out) {
  if constexpr (Record<T>) {
    if (const auto* table = v.as_table()) collect_skipped_in_table<T>(*table, path, out);
  } else if constexpr (detail::is_specialization_v<T, std::optional>) {
    collect_skipped<typename T::value_type>(v, path, out);
  } else if constexpr (detail::is_specialization_v<T, std::vector>) {
    if (const auto* array = v.as_array())
      for (const toml::node& e : *array) collect_skipped<typename T::value_type>(e, path, out);
  } else if constexpr (detail::is_specialization_v<T, std::map>) {
    if (const auto* table = v.as_table())
      for (const auto& entry : *table)
        collect_skipped<typename T::mapped_type>(entry.second, path + "." + std::string(entry.first.str()), out);
  }
}

// The keys that reading the value as a T skips, in the document's order.
template <class T>
std::vector<SkippedKey> skipped_keys(const toml::node& v) {
  std::vector<SkippedKey> out;
  collect_skipped<T>(v, "", out);
  return out;
}

inline std::string skipped_key_text(const SkippedKey& key) {
  return fmt::format("unknown key `{}` at line {}", key.path, key.line);
}

// The record of a whole document or value, with the key path and position
// of a failure in front of its message.
template <class T>
Result<T> read_top(const toml::node& v) {
  auto r = read_record<T>(v);
  if (r) return std::move(*r);
  Failure& f = r.error();
  Error e(std::move(f.message), ErrorKind::invalid_data);
  if (!f.path.empty()) {
    std::string path;
    for (const auto& k : f.path) path += (path.empty() ? "" : ".") + k;
    e = std::move(e).context(fmt::format("key `{}` at line {}, column {}", path, f.at.line, f.at.column));
  }
  return fail(std::move(e));
}

}  // namespace quorvel::proto::toml_read
