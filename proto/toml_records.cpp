#include "proto/toml_records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <sstream>

#include "proto/diag.hpp"

namespace quorvel::proto {

namespace {

// A read error before its key path and position are put in front.
struct Failure {
  std::string message;
  std::vector<std::string> path;  // innermost key last
  toml::source_position at{};
};

template <class T>
using Read = quorvel::expected<T, Failure>;

quorvel::unexpected<Failure> failure(std::string message, const toml::node& where) {
  return quorvel::unexpected<Failure>(Failure{std::move(message), {}, where.source().begin});
}

std::string found(const toml::node& v) {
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

quorvel::unexpected<Failure> wrong_type(const toml::node& v, std::string_view expected) {
  return failure(fmt::format("invalid type: {}, expected {}", found(v), expected), v);
}

// ---- field values -----------------------------------------------------------------

template <class T>
struct FieldReader;

template <>
struct FieldReader<std::string> {
  static Read<std::string> read(const toml::node& v) {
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
template <class T>
struct Shape;
template <>
struct Shape<DeviceAddrs> {
  static constexpr std::size_t defaults_from = 2;
};
template <>
struct Shape<Membership> {
  static constexpr std::size_t defaults_from = 3;
};
template <>
struct Shape<Crash> {
  static constexpr std::size_t defaults_from = 14;
};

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
  if (auto table = v.as_table()) return read_from_table<T>(*table, v);
  if (auto array = v.as_array()) return read_from_array<T>(*array);
  if (v.is_date() || v.is_time() || v.is_date_time()) return read_from_table<T>(toml::table{}, v);
  return wrong_type(v, fmt::format("struct {}", record_name<T>()));
}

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

}  // namespace

Result<DeviceAddrs> device_addrs_from_toml(const toml::node& value) { return read_top<DeviceAddrs>(value); }
Result<Membership> membership_from_toml(const toml::node& value) { return read_top<Membership>(value); }
Result<Crash> crash_from_toml(const toml::node& value) { return read_top<Crash>(value); }

Result<toml::table> parse_toml_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return fail(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column), ErrorKind::invalid_data);
  }
}

}  // namespace quorvel::proto
