/*
 * Turns audit events into JSON and back by walking the field lists that the proto records declare,
 * so neither direction names the fields by hand. Writing visits the event's variant and sends its
 * fields through field_json. Reading finds the variant by name in pick_variant, fills a fresh
 * record through record_from_json and field_from_json, and comes back to pick_variant for a nested
 * outcome. The first failure ends the reading and goes up to the caller. A field type that neither
 * field function knows stops the build, so a new type needs a branch in both.
 */
#include "daemon/audit/audit_event_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>
#include <utility>

#include "base/strict_json.hpp"
#include "proto/record.hpp"

namespace quorvel::daemon {
namespace {

using Json = nlohmann::ordered_json;
using proto::AuditEvent;
using proto::Outcome;

// Marks the one field type that may be null or missing in the JSON; the other types must be
// present.
template <class T>
inline constexpr bool is_optional_text = std::is_same_v<T, std::optional<std::string>>;

// ---- writing --------------------------------------------------------------------

Json outcome_json(const Outcome& outcome) {
  // The text in an outcome's first field becomes the value under the outcome's name, as in
  // {"Refused":"no rule allows it"}.
  return std::visit(
      [](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        Json out = Json::object();
        out[std::string(proto::record_name<O>())] = std::get<0>(o.qv_fields());
        return out;
      },
      outcome);
}

// The branch is chosen at compile time from the exact field type. The last one takes socket
// addresses, and its assertion catches types not listed above it.
template <class T>
Json field_json(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    // Widening loses nothing and gives the three widths one JSON number type.
    return static_cast<std::uint64_t>(value);
  } else if constexpr (is_optional_text<T>) {
    return value ? Json(*value) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    Json out = Json::array();
    for (const auto& word : value) out.push_back(word);
    return out;
  } else if constexpr (std::is_same_v<T, proto::Permission>) {
    return std::string(proto::enum_name(value));
  } else if constexpr (std::is_same_v<T, Outcome>) {
    return outcome_json(value);
  } else {
    static_assert(std::is_same_v<T, proto::SocketAddr>, "a field type of AuditEvent without a JSON form");
    return value.to_string();
  }
}

// ---- reading --------------------------------------------------------------------

template <class T>
constexpr std::string_view width_name() {
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  return "u64";
}

// Declared ahead because the readers call each other in a ring: outcome_from_json, pick_variant,
// record_from_json, field_from_json and back. The default I = 0 stands here and may not be
// repeated at the definition.
template <std::size_t I = 0, class V>
Result<void> pick_variant(std::string_view name, const Json& value, V& out, std::string_view wanted);

Result<Outcome> outcome_from_json(const Json& value) {
  constexpr std::string_view wanted = "enum AuditOutcome";
  if (!value.is_object()) return fail(json::invalid_type(value, wanted));
  if (value.size() != 1)
    return fail(fmt::format("invalid length {}, expected map with a single key", value.size()),
                ErrorKind::invalid_data);
  const auto only = value.begin();
  Outcome out;
  QV_TRY(pick_variant(only.key(), only.value(), out, wanted));
  return out;
}

template <class T>
Result<void> field_from_json(const Json& value, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = QV_TRY(json::as_text(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    out = QV_TRY(json::as_bool(value));
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    // The field's own maximum is the bound, so the cast cannot cut a value: 65536 for a 16-bit
    // port is refused instead of becoming 0.
    out = static_cast<T>(QV_TRY(json::as_unsigned(value, std::numeric_limits<T>::max(), width_name<T>())));
  } else if constexpr (is_optional_text<T>) {
    if (value.is_null()) out.reset();
    else out = QV_TRY(json::as_text(value));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
    // Clearing first means that words already in the target do not mix with those read.
    out.clear();
    for (const Json& word : value) out.push_back(QV_TRY(json::as_text(word)));
  } else if constexpr (std::is_same_v<T, proto::Permission>) {
    const std::string name = QV_TRY(json::as_text(value));
    const auto names = proto::enum_names<proto::Permission>();
    // The position in the name list is used as the enum's value, so the names must stand in the
    // order of the enumerators, counted from 0.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<proto::Permission>(i);
        return {};
      }
    }
    return fail(fmt::format("unknown variant `{}`, expected one of `Exec`, `Shell`, `Read`, `Write`, `Screen`, "
                            "`Device`, `Usb`",
                            name),
                ErrorKind::invalid_data);
  } else if constexpr (std::is_same_v<T, Outcome>) {
    out = QV_TRY(outcome_from_json(value));
  } else {
    static_assert(std::is_same_v<T, proto::SocketAddr>, "a field type of AuditEvent without a JSON form");
    const std::string text = QV_TRY(json::as_text(value));
    const auto addr = proto::SocketAddr::parse(text);
    if (!addr) return fail("invalid socket address syntax", ErrorKind::invalid_data);
    out = *addr;
  }
  return {};
}

// The fields of one variant from its object; the object itself must be one.
template <class T>
Result<void> record_from_json(const Json& value, T& out, std::string_view wanted) {
  if constexpr (proto::field_count<T>() == 0) {
    // {"Rejected":null} reads like "Rejected".
    if (!value.is_null() && !(value.is_object() && value.empty())) return fail(json::invalid_type(value, wanted));
    return {};
  } else if constexpr (proto::is_tuple_record<T>()) {
    // A tuple record has no object of its own around its field: for {"Ok":"exit 0"} the value here
    // is the bare text "exit 0".
    return field_from_json(value, std::get<0>(out.qv_fields()));
  } else {
    const auto object = QV_TRY(json::Object::of(value, wanted));
    Result<void> result;
    // The callback returns false at a failure so that the walk stops there and result keeps that
    // error rather than the outcome of a later field.
    proto::for_each_field(out, [&](std::string_view name, auto& field) {
      using F = std::decay_t<decltype(field)>;
      // Members are looked up by the record's field names, so their order in the JSON does not
      // matter and unknown ones are never looked at.
      const Json* member = object.find(name);
      if (!member) {
        // A missing optional text reads the same as null: both reset the field.
        if constexpr (is_optional_text<F>) {
          field.reset();
          return true;
        }
        result = fail(fmt::format("missing field `{}`", name), ErrorKind::invalid_data);
        return false;
      }
      result = field_from_json(*member, field);
      return result.has_value();
    });
    return result;
  }
}

// Builds the list for the error text from the variant's types in declared order, each name in
// backquotes with commas between, so it follows a change of the variant by itself.
template <class V>
std::string variant_list() {
  std::string out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((out += (I == 0 ? "" : ", "), out += fmt::format("`{}`", proto::record_name<std::variant_alternative_t<I, V>>())),
     ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

// Tries the alternatives one index at a time, and reaching the end of the variant means the name
// is unknown. The record is read into a local and moved to out after it succeeded, so a failure
// leaves out as it was.
template <std::size_t I, class V>
Result<void> pick_variant(std::string_view name, const Json& value, V& out, std::string_view wanted) {
  if constexpr (I == std::variant_size_v<V>) {
    return fail(fmt::format("unknown variant `{}`, expected one of {}", name, variant_list<V>()),
                ErrorKind::invalid_data);
  } else {
    using T = std::variant_alternative_t<I, V>;
    if (proto::record_name<T>() != name) return pick_variant<I + 1>(name, value, out, wanted);
    T alternative;
    // These words end up in the type errors of record_from_json, which is why events and outcomes
    // are told apart here.
    const std::string own = std::is_same_v<V, AuditEvent>
                                ? fmt::format("struct variant AuditEvent::{}", proto::record_name<T>())
                                : fmt::format("newtype variant AuditOutcome::{}", proto::record_name<T>());
    QV_TRY(record_from_json(value, alternative, own));
    out = std::move(alternative);
    return {};
  }
}

}  // namespace

Json audit_event_json(const AuditEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        // A variant without fields is written as its bare name, with no object around it.
        if constexpr (proto::field_count<E>() == 0) {
          return std::string(proto::record_name<E>());
        } else {
          Json fields = Json::object();
          proto::for_each_field(e, [&](std::string_view name, const auto& value) {
            fields[std::string(name)] = field_json(value);
          });
          Json out = Json::object();
          out[std::string(proto::record_name<E>())] = std::move(fields);
          return out;
        }
      },
      event);
}

std::string audit_event_json_text(const AuditEvent& event) { return json::compact(audit_event_json(event)); }

Result<AuditEvent> audit_event_from_json(const Json& value) {
  AuditEvent out;
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    // A default AuditEvent holds its first alternative, so returning it here is right as long as
    // Rejected comes first in the variant.
    if (name == proto::record_name<proto::audit_event::Rejected>()) return out;
    // A variant with fields named alone is as wrong as an unknown name.
    Result<void> known = pick_variant(name, Json::object(), out, "variant identifier");
    if (!known && known.error().message().starts_with("unknown variant")) return fail(std::move(known).error());
    return fail(fmt::format("invalid type: unit variant, expected struct variant AuditEvent::{}", name),
                ErrorKind::invalid_data);
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "variant identifier"));
  // The single key is the variant's name, so both {} and an object with two keys are refused
  // before the key is used.
  if (value.size() != 1)
    return fail(fmt::format("invalid length {}, expected map with a single key", value.size()),
                ErrorKind::invalid_data);
  const auto only = value.begin();
  QV_TRY(pick_variant(only.key(), only.value(), out, "variant identifier"));
  return out;
}

}  // namespace quorvel::daemon
