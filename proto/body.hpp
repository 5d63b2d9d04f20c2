#pragma once
// The body encoding: one compact binary form, without field names, tags,
// record lengths or versions, for every message and binary state record.
// A reader must know the type it expects; both sides declare the same fields
// in the same order (proto/record.hpp).
//
//   kind                         wire form
//   std::uint8_t                 one raw byte
//   std::uint16_t/32/64          LEB128 varint, at most 3/5/10 bytes (proto/body_io.hpp)
//   std::int16_t/32/64           zigzag, then the unsigned varint of that width
//   bool                         one byte, 0 or 1
//   std::string                  length (u64 varint), UTF-8 bytes
//   std::vector<std::uint8_t>    length, raw bytes (the same as a list of u8)
//   std::array<std::uint8_t, N>  N raw bytes (ids, keys, hashes)
//   std::array<T, N>             N values, no count
//   std::pair, std::tuple        the members in order, no count
//   std::optional<T>             marker 0, or marker 1 and the value
//   std::vector<T>               count (u64 varint), the elements
//   std::unique_ptr<T>,
//   std::shared_ptr<const T>     written as the T (a null pointer as a default T)
//   std::variant<A...>           index (u32 varint, declaration order), the alternative
//   QV_ENUM enumerations         index (u32 varint)
//   records (QV_RECORD ...)      the fields in declared order, nothing between
//   IpAddr                       index 0 + 4 octets, or index 1 + 16 octets
//   SocketAddr                   the IpAddr, then the port as a u16 varint
//
// Encoding is deterministic (shortest varints, declared order) and cannot
// fail. Decoding fails with a DecodeError and no partial value; bytes after
// the value are ignored. Nothing the input announces is allocated before the
// input has shown it can pay: a text is checked against the input left
// before its storage is made, and a list reserves at most 1 MiB of elements
// up front (none when its count exceeds the bytes left).
//
// The customisation point is Codec<T>:
//
//   template <> struct Codec<MyType> {
//     static void encode(Writer&, const MyType&);
//     // Overwrites `out` completely on success; on failure `out` holds some
//     // valid value that the caller throws away.
//     static Decoded<void> decode(Reader&, MyType& out);
//   };
//
// Declare such a specialisation in namespace quorvel::proto right after the
// type, before anything encodes it. encode_fields / decode_fields (the
// record's declared fields, lenient tail included) and encode_all /
// decode_all (any list of values) make hand-written forms short, e.g. a
// record of which only two fields travel:
//
//   template <> struct Codec<NetworkSettings> {
//     static void encode(Writer& w, const NetworkSettings& v) {
//       encode_all(w, v.approve_devices, v.max_device_age_secs);
//     }
//     static Decoded<void> decode(Reader& r, NetworkSettings& v) {
//       v = NetworkSettings{};
//       return decode_all(r, v.approve_devices, v.max_device_age_secs);
//     }
//   };

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/body_io.hpp"
#include "proto/decode_error.hpp"
#include "proto/ip_addr.hpp"
#include "proto/record.hpp"

// In a function returning Decoded<...>: returns the failure of a decoding step.
#define QV_DECODE_TRY(...)                                                                 \
  do {                                                                                     \
    if (auto qv_decoded_ = (__VA_ARGS__); !qv_decoded_)                                    \
      return ::quorvel::unexpected<::quorvel::proto::DecodeError>(qv_decoded_.error());   \
  } while (0)

namespace quorvel::proto {

template <class T, class = void>
struct Codec;

template <class T>
void encode_value(Writer& w, const T& value) {
  Codec<T>::encode(w, value);
}
template <class T>
Decoded<void> decode_value(Reader& r, T& out) {
  return Codec<T>::decode(r, out);
}

// One value of T as a result, for hand-written readers: read_value<std::uint32_t>(r).
template <class T>
Decoded<T> read_value(Reader& r) {
  T value{};
  QV_DECODE_TRY(Codec<T>::decode(r, value));
  return value;
}

template <class... T>
void encode_all(Writer& w, const T&... values) {
  (Codec<T>::encode(w, values), ...);
}
// Reads the values in order; stops at the first failure.
template <class... T>
Decoded<void> decode_all(Reader& r, T&... out) {
  Decoded<void> result;
  (void)((result = Codec<T>::decode(r, out), result.has_value()) && ...);
  return result;
}

// The fewest bytes a value of T takes on the wire. Lists of a type that can
// take none are refused at compile time: no input could bound their length.
template <class T>
constexpr std::size_t min_wire_bytes();

namespace detail {
template <class Tuple>
struct TupleMinBytes;
template <class... A>
struct TupleMinBytes<std::tuple<A...>> {
  static constexpr std::size_t value = (std::size_t{0} + ... + min_wire_bytes<std::remove_cvref_t<A>>());
};
template <class A, class B>
struct TupleMinBytes<std::pair<A, B>> {
  static constexpr std::size_t value =
      min_wire_bytes<std::remove_cvref_t<A>>() + min_wire_bytes<std::remove_cvref_t<B>>();
};
}  // namespace detail

template <class T>
constexpr std::size_t min_wire_bytes() {
  if constexpr (Record<T>) {
    return detail::TupleMinBytes<decltype(std::declval<T&>().qv_fields())>::value;
  } else if constexpr (detail::is_std_array_v<T>) {
    return std::tuple_size_v<T> * min_wire_bytes<typename T::value_type>();
  } else if constexpr (detail::is_specialization_v<T, std::tuple> || detail::is_specialization_v<T, std::pair>) {
    // By type alone: clang cannot build a tuple of strings in a constant expression.
    return detail::TupleMinBytes<T>::value;
  } else if constexpr (detail::is_specialization_v<T, std::unique_ptr> ||
                       detail::is_specialization_v<T, std::shared_ptr>) {
    return 1;  // a pointer's target may be recursive; every such type takes a byte somewhere
  } else {
    return 1;
  }
}

// ---- integers, truth values --------------------------------------------------

template <>
struct Codec<std::uint8_t> {
  static void encode(Writer& w, std::uint8_t v) { w.write_u8(v); }
  static Decoded<void> decode(Reader& r, std::uint8_t& out) {
    auto b = r.read_u8();
    if (!b) return quorvel::unexpected<DecodeError>(b.error());
    out = *b;
    return {};
  }
};

template <>
struct Codec<bool> {
  static void encode(Writer& w, bool v) { w.write_bool(v); }
  static Decoded<void> decode(Reader& r, bool& out) {
    auto b = r.read_bool();
    if (!b) return quorvel::unexpected<DecodeError>(b.error());
    out = *b;
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && (sizeof(T) > 1)>> {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  using U = std::make_unsigned_t<T>;

  static void encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.write_varint(Writer::zigzag<U>(v));
    else
      w.write_varint(v);
  }
  static Decoded<void> decode(Reader& r, T& out) {
    auto u = read_unsigned(r);
    if (!u) return quorvel::unexpected<DecodeError>(u.error());
    U v = static_cast<U>(*u);
    if constexpr (std::is_signed_v<T>)
      out = static_cast<T>(static_cast<U>((v >> 1) ^ static_cast<U>(~(v & 1) + 1)));
    else
      out = v;
    return {};
  }

 private:
  static auto read_unsigned(Reader& r) {
    if constexpr (sizeof(T) == 2)
      return r.read_varint_u16();
    else if constexpr (sizeof(T) == 4)
      return r.read_varint_u32();
    else
      return r.read_varint_u64();
  }
};

// ---- texts and bytes --------------------------------------------------------

template <>
struct Codec<std::string> {
  static void encode(Writer& w, const std::string& v) { w.write_text(v); }
  static Decoded<void> decode(Reader& r, std::string& out) {
    auto v = r.read_text_view();
    if (!v) return quorvel::unexpected<DecodeError>(v.error());
    out = std::string(*v);  // one copy, of exactly the text's size
    return {};
  }
};

template <>
struct Codec<std::vector<std::uint8_t>> {
  static void encode(Writer& w, const std::vector<std::uint8_t>& v) { w.write_byte_string(v); }
  static Decoded<void> decode(Reader& r, std::vector<std::uint8_t>& out) {
    auto v = r.read_byte_string();
    if (!v) return quorvel::unexpected<DecodeError>(v.error());
    out = std::move(*v);
    return {};
  }
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void encode(Writer& w, const std::array<std::uint8_t, N>& v) { w.write_raw(v); }
  static Decoded<void> decode(Reader& r, std::array<std::uint8_t, N>& out) { return r.read_raw(out); }
};

// ---- groups -----------------------------------------------------------------

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static void encode(Writer& w, const std::array<T, N>& v) {
    for (const auto& e : v) Codec<T>::encode(w, e);
  }
  static Decoded<void> decode(Reader& r, std::array<T, N>& out) {
    for (auto& e : out) QV_DECODE_TRY(Codec<T>::decode(r, e));
    return {};
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void encode(Writer& w, const std::pair<A, B>& v) {
    Codec<A>::encode(w, v.first);
    Codec<B>::encode(w, v.second);
  }
  static Decoded<void> decode(Reader& r, std::pair<A, B>& out) {
    QV_DECODE_TRY(Codec<A>::decode(r, out.first));
    return Codec<B>::decode(r, out.second);
  }
};

template <class... A>
struct Codec<std::tuple<A...>> {
  static void encode(Writer& w, const std::tuple<A...>& v) {
    std::apply([&](const auto&... m) { encode_all(w, m...); }, v);
  }
  static Decoded<void> decode(Reader& r, std::tuple<A...>& out) {
    return std::apply([&](auto&... m) { return decode_all(r, m...); }, out);
  }
};

// ---- optional values and lists ----------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    w.write_option_marker(v.has_value());
    if (v) Codec<T>::encode(w, *v);
  }
  static Decoded<void> decode(Reader& r, std::optional<T>& out) {
    auto present = r.read_option_marker();
    if (!present) return quorvel::unexpected<DecodeError>(present.error());
    if (!*present) {
      out.reset();
      return {};
    }
    return Codec<T>::decode(r, out.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static_assert(!std::is_same_v<T, bool>, "a list of truth values needs a codec of its own");

  static void encode(Writer& w, const std::vector<T>& v) {
    w.write_varint(v.size());
    for (const auto& e : v) Codec<T>::encode(w, e);
  }
  static Decoded<void> decode(Reader& r, std::vector<T>& out) {
    static_assert(min_wire_bytes<T>() > 0, "list elements must take at least one byte on the wire");
    auto count = r.read_varint_u64();
    if (!count) return quorvel::unexpected<DecodeError>(count.error());
    QV_DECODE_TRY(r.enter_nesting());
    std::vector<T> list;
    list.reserve(r.list_reservation(*count, sizeof(T)));
    for (std::uint64_t i = 0; i < *count; ++i) {
      if (auto d = Codec<T>::decode(r, list.emplace_back()); !d) {
        r.leave_nesting();
        return d;
      }
    }
    r.leave_nesting();
    out = std::move(list);
    return {};
  }
};

// ---- pointers ---------------------------------------------------------------

template <class T>
struct Codec<std::unique_ptr<T>> {
  static void encode(Writer& w, const std::unique_ptr<T>& v) {
    if (v)
      Codec<T>::encode(w, *v);
    else
      Codec<T>::encode(w, T{});
  }
  static Decoded<void> decode(Reader& r, std::unique_ptr<T>& out) {
    QV_DECODE_TRY(r.enter_nesting());
    auto p = std::make_unique<T>();
    auto d = Codec<T>::decode(r, *p);
    r.leave_nesting();
    if (d) out = std::move(p);
    return d;
  }
};

template <class T>
struct Codec<std::shared_ptr<T>> {
  using Plain = std::remove_const_t<T>;
  static void encode(Writer& w, const std::shared_ptr<T>& v) {
    if (v)
      Codec<Plain>::encode(w, *v);
    else
      Codec<Plain>::encode(w, Plain{});
  }
  static Decoded<void> decode(Reader& r, std::shared_ptr<T>& out) {
    QV_DECODE_TRY(r.enter_nesting());
    auto p = std::make_shared<Plain>();
    auto d = Codec<Plain>::decode(r, *p);
    r.leave_nesting();
    if (d) out = std::move(p);
    return d;
  }
};

// ---- enumerations -----------------------------------------------------------

template <class... A>
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  static constexpr std::size_t count = sizeof...(A);
  using Last = std::variant_alternative_t<count - 1, V>;
  static constexpr bool has_catch_all = is_catch_all<Last>();
  static_assert(!has_catch_all || min_wire_bytes<Last>() == 0, "a catch-all variant carries no fields");

  static void encode(Writer& w, const V& v) {
    w.write_varint(v.index());
    std::visit([&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::encode(w, alt); }, v);
  }
  static Decoded<void> decode(Reader& r, V& out) {
    auto index = r.read_varint_u32();
    if (!index) return quorvel::unexpected<DecodeError>(index.error());
    std::size_t i = *index;
    if (i >= count) {
      if (!has_catch_all) return decode_fail(DecodeErrorKind::UnknownVariant);
      i = count - 1;
    }
    return readers[i](r, out);
  }

 private:
  using ReadFn = Decoded<void> (*)(Reader&, V&);
  template <std::size_t I>
  static Decoded<void> read_alternative(Reader& r, V& out) {
    using Alt = std::variant_alternative_t<I, V>;
    return Codec<Alt>::decode(r, out.template emplace<I>());
  }
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ReadFn, count>{&read_alternative<I>...};
  }(std::make_index_sequence<count>{});
};

template <class E>
struct Codec<E, std::enable_if_t<DescribedEnum<E>>> {
  static void encode(Writer& w, E v) { w.write_varint(static_cast<std::uint32_t>(v)); }
  static Decoded<void> decode(Reader& r, E& out) {
    auto index = r.read_varint_u32();
    if (!index) return quorvel::unexpected<DecodeError>(index.error());
    constexpr std::size_t n = enum_count<E>();
    std::size_t i = *index;
    if (i >= n) {
      if (!is_catch_all_enum<E>()) return decode_fail(DecodeErrorKind::UnknownVariant);
      i = n - 1;
    }
    out = static_cast<E>(i);
    return {};
  }
};

// ---- records ----------------------------------------------------------------

template <Record T>
void encode_fields(Writer& w, const T& v) {
  std::apply([&](const auto&... f) { encode_all(w, f...); }, v.qv_fields());
}

namespace detail {

template <Record T, std::size_t I>
auto default_field() {
  T fresh{};
  return std::move(std::get<I>(fresh.qv_fields()));
}

// Fails only for a record with strict tail truth values whose byte is
// neither 0 nor 1.
template <Record T, std::size_t I, class F>
Decoded<void> decode_lenient(Reader& r, F& field) {
  if constexpr (std::is_same_v<F, bool>) {
    if (r.at_end()) {
      field = default_field<T, I>();
    } else if constexpr (strict_tail_bools<T>()) {
      auto b = r.read_bool();
      if (!b) return quorvel::unexpected<DecodeError>(b.error());
      field = *b;
    } else {
      field = *r.read_u8() == 1;
    }
  } else {
    if (!Codec<F>::decode(r, field)) field = default_field<T, I>();
  }
  return {};
}

}  // namespace detail

// Reads the declared fields in order, the lenient tail (QV_LENIENT_FROM) leniently.
template <Record T>
Decoded<void> decode_fields(Reader& r, T& v) {
  auto fields = v.qv_fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  static_assert(n == field_count<T>());
  Decoded<void> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto step = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
      auto& field = std::get<J>(fields);
      if constexpr (J < lenient_from<T>()) {
        result = decode_value(r, field);
        return result.has_value();
      } else {
        result = detail::decode_lenient<T, J>(r, field);
        return result.has_value();
      }
    };
    (void)step;  // records without fields
    (void)(step(std::integral_constant<std::size_t, I>{}) && ...);
  }(std::make_index_sequence<n>{});
  return result;
}

template <Record T>
struct Codec<T, std::enable_if_t<Record<T>>> {
  static void encode(Writer& w, const T& v) { encode_fields(w, v); }
  static Decoded<void> decode(Reader& r, T& v) { return decode_fields(r, v); }
};

// ---- addresses --------------------------------------------------------------

// Index 0 and the 4 octets, or index 1 and the 16 octets.
inline void encode_ip_addr(Writer& w, const IpAddr& v) {
  w.write_varint(v.is_v6() ? 1 : 0);
  w.write_raw(v.octets());
}

template <>
struct Codec<IpAddr> {
  static void encode(Writer& w, const IpAddr& v) { encode_ip_addr(w, v); }
  static Decoded<void> decode(Reader& r, IpAddr& out) {
    auto index = r.read_varint_u32();
    if (!index) return quorvel::unexpected<DecodeError>(index.error());
    if (*index == 0) {
      std::array<std::uint8_t, 4> o;
      QV_DECODE_TRY(r.read_raw(o));
      out = IpAddr::v4(o);
      return {};
    }
    if (*index == 1) {
      std::array<std::uint8_t, 16> o;
      QV_DECODE_TRY(r.read_raw(o));
      out = IpAddr::v6(o);
      return {};
    }
    return decode_fail(DecodeErrorKind::UnknownVariant);
  }
};

template <>
struct Codec<SocketAddr> {
  static void encode(Writer& w, const SocketAddr& v) {
    encode_ip_addr(w, v.ip);
    w.write_varint(v.port);
  }
  static Decoded<void> decode(Reader& r, SocketAddr& out) { return decode_all(r, out.ip, out.port); }
};

// ---- whole bodies -----------------------------------------------------------

template <class T>
std::vector<std::uint8_t> encode_body(const T& value) {
  Writer w;
  Codec<T>::encode(w, value);
  return std::move(w).take();
}

// Appends the encoding of `value` to `out` (after a frame header, say).
template <class T>
void encode_body_append(std::vector<std::uint8_t>& out, const T& value) {
  Writer w(std::move(out));
  Codec<T>::encode(w, value);
  out = std::move(w).take();
}

// One value of T from the start of `bytes`; bytes after it are ignored.
template <class T>
Decoded<T> decode_body(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  return read_value<T>(r);
}

template <class T>
struct WithRest {
  T value;
  std::span<const std::uint8_t> rest;  // borrowed from the input
};

// The same, with the bytes after the value.
template <class T>
Decoded<WithRest<T>> decode_body_with_rest(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  WithRest<T> out{};
  QV_DECODE_TRY(Codec<T>::decode(r, out.value));
  out.rest = r.rest();
  return out;
}

}  // namespace quorvel::proto
