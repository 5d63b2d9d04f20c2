#pragma once
// The diagnostic text form of every record and enumeration, made from its
// declaration (proto/record.hpp); what error messages show after "unexpected
// response: " and what logs print. Compact:
//
//   Half { connection: 3, other: Device([1, 2, ...]), way: Relayed { relay: "https://r/" },
//          rtt_ms: Some(12), ... }
//
// and, on request, multi-line, every member on a line of its own, four
// blanks deeper than the line that opened it:
//
//   Reports {
//       on: true,
//       log: false,
//   }
//
//   record          Name { a: 1, b: 2 }    (no fields: Name)
//   wrapper         Name(value)            (QV_TUPLE)
//   variant         the alternative's own form; the enumeration's name does not appear
//   C-like enum     the variant's name
//   optional        None, Some(value)
//   list            [a, b], []
//   pair, tuple     (a, b)
//   text            "..." with \" \\ \t \r \n and \u{..} escapes
//   integer         decimal, or hexadecimal when asked
//   bytes           a list of decimal byte values, whatever they mean
//   IP address      its usual text
//
// Secrets are never shown: a field named by QV_SECRETS shows `secret_mask`
// in place of its value, and every text that holds a URL ("://") shows the
// mask in place of what follows its first "#", where a relay address carries
// its access key.
//
// A type that is neither a record nor one of the kinds above shows through
// a specialisation of Diag<T> with `static void write(DiagFormatter&, const T&)`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/record.hpp"

namespace quorvel::proto {

// What stands in for every secret.
inline constexpr std::string_view secret_mask = "<hidden>";

struct DiagOptions {
  enum class Hex { off, lower, upper };
  bool multi_line = false;
  // Integers in hexadecimal (bytes of byte strings and arrays stay decimal).
  Hex hex = Hex::off;
};

// Where a text goes. A write that fails ends the text at once.
class DiagOutput {
 public:
  virtual ~DiagOutput() = default;
  // False when the output cannot take the text.
  virtual bool write(std::string_view text) = 0;
};

class DiagString final : public DiagOutput {
 public:
  explicit DiagString(std::string& into) : into_(into) {}
  bool write(std::string_view text) override {
    into_.append(text);
    return true;
  }

 private:
  std::string& into_;
};

template <class T, class = void>
struct Diag;

class DiagFormatter {
 public:
  DiagFormatter(DiagOutput& out, DiagOptions options) : out_(out), options_(options) {}

  // False once the output has failed; nothing more is written then.
  bool ok() const noexcept { return ok_; }
  const DiagOptions& options() const noexcept { return options_; }

  void raw(std::string_view text) {
    if (ok_) ok_ = out_.write(text);
  }
  void text(std::string_view text);
  void unsigned_integer(std::uint64_t v);
  void signed_integer(std::int64_t v);
  void bytes(std::span<const std::uint8_t> bytes);
  void mask() { raw(secret_mask); }

  enum class Brackets { braces, parens, list };

  // A group of members: `head` (a name, or empty), the opening bracket, the
  // members separated as the form wants, the closing bracket. Call member()
  // before each one, then close().
  void open(std::string_view head, Brackets kind, bool empty = false);
  void member(std::string_view name = {});
  void close();

  template <class T>
  void value(const T& v);

 private:
  template <Record T>
  void record(const T& v);
  void indent();

  struct Group {
    Brackets kind;
    bool empty;
    bool first = true;
  };

  DiagOutput& out_;
  DiagOptions options_;
  bool ok_ = true;
  std::vector<Group> groups_;
};

namespace detail {
template <class T>
concept HasDiag = requires(DiagFormatter& f, const T& v) { Diag<T>::write(f, v); };
template <class T>
concept HasTextForm = requires(const T& v) {
  { v.to_string() } -> std::convertible_to<std::string>;
};
}  // namespace detail

template <Record T>
void DiagFormatter::record(const T& v) {
  constexpr std::string_view name = record_name<T>();
  if constexpr (field_count<T>() == 0) {
    raw(name);
  } else {
    constexpr bool tuple = is_tuple_record<T>();
    open(name, tuple ? Brackets::parens : Brackets::braces);
    for_each_field(v, [&](std::string_view field, const auto& x) {
      member(tuple ? std::string_view{} : field);
      if (is_secret_field<T>(field))
        mask();
      else
        value(x);
      return ok_;
    });
    close();
  }
}

template <class T>
void DiagFormatter::value(const T& v) {
  if (!ok_) return;
  if constexpr (detail::HasDiag<T>) {
    Diag<T>::write(*this, v);
  } else if constexpr (Record<T>) {
    record(v);
  } else if constexpr (DescribedEnum<T>) {
    raw(enum_name(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    raw(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    signed_integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    unsigned_integer(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    text(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    bytes(v);
  } else if constexpr (detail::is_std_array_v<T>) {
    if constexpr (std::is_same_v<typename T::value_type, std::uint8_t>) {
      bytes(v);
    } else {
      open({}, Brackets::list, v.empty());
      for (const auto& e : v) {
        member();
        value(e);
      }
      close();
    }
  } else if constexpr (detail::is_specialization_v<T, std::vector>) {
    open({}, Brackets::list, v.empty());
    for (const auto& e : v) {
      if (!ok_) break;
      member();
      value(e);
    }
    close();
  } else if constexpr (detail::is_specialization_v<T, std::optional>) {
    if (!v) {
      raw("None");
    } else {
      open("Some", Brackets::parens);
      member();
      value(*v);
      close();
    }
  } else if constexpr (detail::is_specialization_v<T, std::pair>) {
    open({}, Brackets::parens);
    member();
    value(v.first);
    member();
    value(v.second);
    close();
  } else if constexpr (detail::is_specialization_v<T, std::tuple>) {
    open({}, Brackets::parens, std::tuple_size_v<T> == 0);
    std::apply([&](const auto&... m) { ((member(), value(m)), ...); }, v);
    close();
  } else if constexpr (detail::is_specialization_v<T, std::variant>) {
    std::visit([&](const auto& alt) { value(alt); }, v);
  } else if constexpr (detail::is_specialization_v<T, std::unique_ptr> ||
                       detail::is_specialization_v<T, std::shared_ptr>) {
    using Plain = std::remove_const_t<typename T::element_type>;
    if (v)
      value(*v);
    else
      value(Plain{});  // what the encoding writes for a null pointer
  } else if constexpr (detail::HasTextForm<T>) {
    raw(v.to_string());  // addresses
  } else {
    static_assert(sizeof(T) == 0, "no diagnostic form for this type: declare it as a record or specialise Diag<T>");
  }
}

template <class T>
bool write_diag(DiagOutput& out, const T& value, DiagOptions options = {}) {
  DiagFormatter f(out, options);
  f.value(value);
  return f.ok();
}

template <class T>
std::string diag_text(const T& value, DiagOptions options = {}) {
  std::string s;
  DiagString out(s);
  write_diag(out, value, options);
  return s;
}

template <class T>
std::string diag_text_multi_line(const T& value) {
  DiagOptions options;
  options.multi_line = true;
  return diag_text(value, options);
}

}  // namespace quorvel::proto
