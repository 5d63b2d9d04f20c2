#pragma once
// Declaring records and enumerations once, and reading their declarations back.
//
// A record lists its fields in declared order (the wire order):
//
//   struct Device {
//     EndpointId id{};
//     std::string name;
//     std::optional<std::uint64_t> last_seen_ms;
//     QV_RECORD(Device, id, name, last_seen_ms)
//   };
//
// QV_RECORD(Type, fields...)   a record with named fields; zero fields are fine:
//                              struct Ping { QV_RECORD(Ping) };
// QV_TUPLE(Type, fields...)    the same, shown as Type(value, ...) rather than
//                              Type { name: value } (a variant with one unnamed
//                              field: struct Refused { ControlError error; QV_TUPLE(Refused, error) };)
// QV_CATCH_ALL(Type)           a field-less record that, as the last alternative
//                              of a std::variant, takes every index at or above
//                              its own: struct Unknown { QV_CATCH_ALL(Unknown) };
// QV_LENIENT_FROM(k)           fields k, k+1, ... (0-based) are read leniently: one
//                              that cannot be read takes the value it has in a
//                              default-constructed record and the next is read
//                              from where the failed read stopped; a lenient bool
//                              consumes one byte (if any) and is true only for 1
// QV_STRICT_TAIL_BOOLS         in the lenient tail, a truth value whose byte is
//                              there must be 0 or 1 (any other byte is the
//                              bad-bool error of the whole record); only a
//                              missing byte gives false
// QV_SECRETS(fields...)        fields whose values the diagnostic text masks
// QV_DISPLAY_NAME("Name")      the name diagnostics show, where the C++ name must
//                              differ (two enumerations with a variant `Device`)
//
// Each of these goes inside the struct body, after the fields; QV_RECORD gives
// the struct a deep operator== (pointers compare by what they point to).
//
// Enumerations without fields (C-like), at namespace scope only:
//
//   QV_ENUM(Role, Admin, Member)                          enum class Role { Admin, Member };
//   QV_ENUM_CATCH_ALL(HalfState, Open, Closed, Unknown)   the last one is the catch-all
//
// An enumeration with fields is a std::variant of records (index = position).
//
// Reading declarations (for diagnostic texts and other generic code):
//   Record<T>                       T was declared with QV_RECORD / QV_TUPLE / QV_CATCH_ALL
//   record_name<T>()                "Device" (or the QV_DISPLAY_NAME)
//   field_count<T>(), field_names<T>()
//   is_tuple_record<T>(), is_catch_all<T>(), lenient_from<T>() (field_count when none),
//   strict_tail_bools<T>()
//   is_secret_field<T>(name)
//   obj.qv_fields()                 a std::tie of the fields in declared order
//   for_each_field(obj, f)          f(std::string_view name, auto& value) in declared
//                                   order; value is const when obj is. When f returns
//                                   bool, false stops the walk and for_each_field
//                                   returns false.
//   DescribedEnum<E>, enum_type_name<E>(), enum_names<E>(), enum_name(e) ("" when
//   out of range), is_catch_all_enum<E>()

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::proto {

namespace detail {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// How many names a stringized macro argument list holds ("" holds none).
constexpr std::size_t count_names(std::string_view list) {
  if (trim(list).empty()) return 0;
  std::size_t n = 1;
  for (char c : list)
    if (c == ',') ++n;
  return n;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> split_names(std::string_view list) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0, start = 0;
  for (std::size_t pos = 0; pos <= list.size() && i < N; ++pos) {
    if (pos == list.size() || list[pos] == ',') {
      out[i++] = trim(list.substr(start, pos - start));
      start = pos + 1;
    }
  }
  return out;
}

template <class T, template <class...> class Tmpl>
inline constexpr bool is_specialization_v = false;
template <template <class...> class Tmpl, class... A>
inline constexpr bool is_specialization_v<Tmpl<A...>, Tmpl> = true;

template <class T>
inline constexpr bool is_std_array_v = false;
template <class T, std::size_t N>
inline constexpr bool is_std_array_v<std::array<T, N>> = true;

}  // namespace detail

template <class A>
bool deep_equal(const A& a, const A& b);

namespace detail {
template <class V, std::size_t... I>
bool variant_equal(const V& a, const V& b, std::index_sequence<I...>) {
  bool equal = false;
  (void)((a.index() == I ? (equal = deep_equal(*std::get_if<I>(&a), *std::get_if<I>(&b)), true) : false) || ...);
  return equal;
}
}  // namespace detail

// Equality that looks through pointers, so that records holding
// std::unique_ptr / std::shared_ptr (directly or inside options, lists,
// groups and variants) compare by value.
template <class A>
bool deep_equal(const A& a, const A& b) {
  if constexpr (detail::is_specialization_v<A, std::unique_ptr> || detail::is_specialization_v<A, std::shared_ptr>) {
    if (!a || !b) return !a && !b;
    return deep_equal(*a, *b);
  } else if constexpr (detail::is_specialization_v<A, std::tuple>) {
    return std::apply(
        [&](const auto&... x) { return std::apply([&](const auto&... y) { return (deep_equal(x, y) && ...); }, b); },
        a);
  } else if constexpr (detail::is_specialization_v<A, std::optional>) {
    if (!a || !b) return !a && !b;
    return deep_equal(*a, *b);
  } else if constexpr (detail::is_specialization_v<A, std::variant>) {
    if (a.index() != b.index()) return false;
    return detail::variant_equal(a, b, std::make_index_sequence<std::variant_size_v<A>>{});
  } else if constexpr (detail::is_specialization_v<A, std::pair>) {
    return deep_equal(a.first, b.first) && deep_equal(a.second, b.second);
  } else if constexpr (detail::is_specialization_v<A, std::vector> || detail::is_std_array_v<A>) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!deep_equal(a[i], b[i])) return false;
    return true;
  } else {
    return a == b;
  }
}

template <class T>
concept Record = requires {
  { T::qv_name } -> std::convertible_to<std::string_view>;
  T::qv_field_names;
  T::qv_tuple;
} && requires(T& t) { t.qv_fields(); };

template <Record T>
constexpr std::string_view record_name() {
  if constexpr (requires { T::qv_display_name; })
    return T::qv_display_name;
  else
    return T::qv_name;
}

template <Record T>
constexpr std::size_t field_count() {
  return T::qv_field_names.size();
}

template <Record T>
constexpr std::span<const std::string_view> field_names() {
  return {T::qv_field_names.data(), T::qv_field_names.size()};
}

template <Record T>
constexpr bool is_tuple_record() {
  return T::qv_tuple;
}

template <class T>
constexpr bool is_catch_all() {
  if constexpr (requires { T::qv_catch_all; })
    return T::qv_catch_all;
  else
    return false;
}

template <Record T>
constexpr std::size_t lenient_from() {
  if constexpr (requires { T::qv_lenient_from; }) {
    static_assert(T::qv_lenient_from <= T::qv_field_names.size(), "QV_LENIENT_FROM past the last field");
    return T::qv_lenient_from;
  } else {
    return T::qv_field_names.size();
  }
}

template <Record T>
constexpr bool strict_tail_bools() {
  if constexpr (requires { T::qv_strict_tail_bools; })
    return T::qv_strict_tail_bools;
  else
    return false;
}

template <Record T>
constexpr bool is_secret_field(std::string_view name) {
  if constexpr (requires { T::qv_secret_fields; }) {
    for (std::string_view s : T::qv_secret_fields)
      if (s == name) return true;
  }
  return false;
}

template <class R, class F>
constexpr bool for_each_field(R&& obj, F&& f) {
  using T = std::remove_cvref_t<R>;
  static_assert(Record<T>, "for_each_field needs a record");
  auto fields = obj.qv_fields();
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool go_on = true;
    auto step = [&](std::string_view name, auto& value) {
      if constexpr (std::is_same_v<decltype(f(name, value)), bool>)
        go_on = f(name, value);
      else
        f(name, value);
      return go_on;
    };
    (void)step;  // records without fields
    (void)(step(T::qv_field_names[I], std::get<I>(fields)) && ...);
    return go_on;
  }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

template <std::size_t N>
struct EnumDescription {
  std::string_view type_name;
  std::array<std::string_view, N> names;
  bool catch_all;  // the last name takes every index at or above its own
};

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires(E e) { qv_describe_enum(e); };

template <DescribedEnum E>
inline constexpr auto enum_description_v = qv_describe_enum(E{});

template <DescribedEnum E>
constexpr const auto& enum_description() {
  return enum_description_v<E>;
}

template <DescribedEnum E>
constexpr std::string_view enum_type_name() {
  return enum_description<E>().type_name;
}

template <DescribedEnum E>
constexpr std::size_t enum_count() {
  return enum_description<E>().names.size();
}

template <DescribedEnum E>
constexpr bool is_catch_all_enum() {
  return enum_description<E>().catch_all;
}

template <DescribedEnum E>
constexpr std::span<const std::string_view> enum_names() {
  return {enum_description_v<E>.names.data(), enum_description_v<E>.names.size()};
}

template <DescribedEnum E>
constexpr std::string_view enum_name(E value) {
  auto names = enum_names<E>();
  auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : std::string_view{};
}

}  // namespace quorvel::proto

#define QV_RECORD_BODY_(Type, is_tuple, ...)                                                                     \
  static constexpr std::string_view qv_name = #Type;                                                             \
  static constexpr bool qv_tuple = is_tuple;                                                                     \
  static constexpr auto qv_field_names =                                                                         \
      ::quorvel::proto::detail::split_names<::quorvel::proto::detail::count_names(#__VA_ARGS__)>(#__VA_ARGS__); \
  constexpr auto qv_fields() noexcept { return std::tie(__VA_ARGS__); }                                          \
  constexpr auto qv_fields() const noexcept { return std::tie(__VA_ARGS__); }                                    \
  friend bool operator==(const Type& qv_a, const Type& qv_b) {                                                   \
    return ::quorvel::proto::deep_equal(qv_a.qv_fields(), qv_b.qv_fields());                                     \
  }

#define QV_RECORD(Type, ...) QV_RECORD_BODY_(Type, false, __VA_ARGS__)
#define QV_TUPLE(Type, ...) QV_RECORD_BODY_(Type, true, __VA_ARGS__)
#define QV_CATCH_ALL(Type)          \
  QV_RECORD_BODY_(Type, false, )    \
  static constexpr bool qv_catch_all = true;
#define QV_LENIENT_FROM(k) static constexpr std::size_t qv_lenient_from = (k);
#define QV_STRICT_TAIL_BOOLS static constexpr bool qv_strict_tail_bools = true;
#define QV_SECRETS(...)                  \
  static constexpr auto qv_secret_fields = \
      ::quorvel::proto::detail::split_names<::quorvel::proto::detail::count_names(#__VA_ARGS__)>(#__VA_ARGS__);
#define QV_DISPLAY_NAME(text) static constexpr std::string_view qv_display_name = (text);

#define QV_ENUM_BODY_(Type, is_catch_all, ...)                                                                    \
  enum class Type { __VA_ARGS__ };                                                                                \
  static_assert(std::string_view(#__VA_ARGS__).find('=') == std::string_view::npos,                               \
                "the values of " #Type " are their declaration indexes");                                         \
  [[maybe_unused]] constexpr auto qv_describe_enum(Type) {                                                        \
    return ::quorvel::proto::EnumDescription<::quorvel::proto::detail::count_names(#__VA_ARGS__)>{                \
        #Type,                                                                                                    \
        ::quorvel::proto::detail::split_names<::quorvel::proto::detail::count_names(#__VA_ARGS__)>(#__VA_ARGS__), \
        is_catch_all};                                                                                            \
  }

#define QV_ENUM(Type, ...) QV_ENUM_BODY_(Type, false, __VA_ARGS__)
#define QV_ENUM_CATCH_ALL(Type, ...) QV_ENUM_BODY_(Type, true, __VA_ARGS__)
