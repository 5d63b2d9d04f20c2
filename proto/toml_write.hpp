#pragma once
// Writing records (QV_RECORD) as TOML documents, in one layout for every
// settings file:
//
//   fields in declared order; an absent optional field is left out
//   plain values (texts, truth values, numbers, lists of plain values,
//   pairs) as `key = value` lines, before the tables of the same level
//   a record or a map as a table `[path.key]`, a non-empty list of records
//   as one `[[path.key]]` block per element, an empty one as `key = []`
//   one empty line before every table header but one at the very start
//   keys bare when they hold only ASCII letters, digits, "-" and "_"
//
// What is written reads back with toml_read.hpp.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proto/record.hpp"

namespace quorvel::proto::toml_write {

inline std::string basic_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string key_text(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return bare ? std::string(key) : basic_string(key);
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using element = T;
};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};

template <class T>
constexpr bool is_record_list() {
  if constexpr (is_vector<T>::value)
    return Record<typename is_vector<T>::element>;
  else
    return false;
}
// Written as a table of its own.
template <class T>
constexpr bool is_table() {
  if constexpr (is_optional<T>::value)
    return is_table<typename is_optional<T>::inner>();
  else
    return Record<T> || is_map<T>::value;
}

template <class T>
std::string value_text(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return basic_string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    std::string text = fmt::format("{}", static_cast<double>(v));
    if (text.find_first_of(".einf") == std::string::npos) text += ".0";
    return text;
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (is_vector<T>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + value_text(v[i]);
    return out + "]";
  } else {
    static_assert(std::is_same_v<T, std::pair<std::string, std::string>>, "no TOML form for this value");
    std::string out = "[";
    out += basic_string(v.first);
    out += ", ";
    out += basic_string(v.second);
    out += "]";
    return out;
  }
}

inline std::string join_path(const std::string& path, std::string_view key) {
  return path.empty() ? key_text(key) : path + "." + key_text(key);
}

inline void header(std::string& out, std::string_view open, const std::string& path, std::string_view close) {
  if (!out.empty()) out += "\n";
  out += std::string(open) + path + std::string(close) + "\n";
}

template <class R>
void write_fields(std::string& out, const R& record, const std::string& path);

template <class T>
void write_table_value(std::string& out, const T& value, const std::string& path) {
  if constexpr (is_optional<T>::value) {
    if (value) write_table_value(out, *value, path);
  } else if constexpr (is_map<T>::value) {
    header(out, "[", path, "]");
    for (const auto& [k, v] : value) out += key_text(k) + " = " + value_text(v) + "\n";
  } else {
    header(out, "[", path, "]");
    write_fields(out, value, path);
  }
}

template <class R>
void write_fields(std::string& out, const R& record, const std::string& path) {
  // Plain lines first.
  for_each_field(record, [&](std::string_view name, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (is_table<F>()) {
    } else if constexpr (is_record_list<F>()) {
      if (field.empty()) out += key_text(name) + " = []\n";
    } else if constexpr (is_optional<F>::value) {
      if (field) out += key_text(name) + " = " + value_text(*field) + "\n";
    } else {
      out += key_text(name) + " = " + value_text(field) + "\n";
    }
    return true;
  });
  // Then the tables.
  for_each_field(record, [&](std::string_view name, const auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (is_table<F>()) {
      write_table_value(out, field, join_path(path, name));
    } else if constexpr (is_record_list<F>()) {
      for (const auto& element : field) {
        header(out, "[[", join_path(path, name), "]]");
        write_fields(out, element, join_path(path, name));
      }
    }
    return true;
  });
}

// The whole document of a root record.
template <class R>
std::string to_toml(const R& record) {
  std::string out;
  write_fields(out, record, "");
  return out;
}

}  // namespace quorvel::proto::toml_write
