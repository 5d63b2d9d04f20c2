#pragma once
// std::expected where the standard library has it (g++ 12 in C++23 mode), and a
// small stand-in with the same interface otherwise: clang 14, which builds the
// fuzz targets, cannot use libstdc++'s <expected> because it predates the
// concepts level that header asks for.

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace quorvel {
using std::expected;
using std::unexpected;
using std::unexpect_t;
using std::unexpect;
using std::bad_expected_access;
}  // namespace quorvel
#else
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel {

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(const E& e) : error_(e) {}
  constexpr explicit unexpected(E&& e) : error_(std::move(e)) {}
  template <class... A>
  constexpr explicit unexpected(std::in_place_t, A&&... a) : error_(std::forward<A>(a)...) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access : public std::exception {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected {
  struct Err {
    E e;
  };

 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, Err{E(u.error())}) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, Err{E(std::move(u).error())}) {}
  template <class... A>
  constexpr explicit expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : v_(std::in_place_index<1>, Err{E(std::forward<A>(a)...)}) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& value() & {
    check();
    return std::get<0>(v_);
  }
  constexpr const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  constexpr T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }

  constexpr E& error() & noexcept { return std::get_if<1>(&v_)->e; }
  constexpr const E& error() const& noexcept { return std::get_if<1>(&v_)->e; }
  constexpr E&& error() && noexcept { return std::move(std::get_if<1>(&v_)->e); }

  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }

  template <class F>
  constexpr auto and_then(F&& f) & { return has_value() ? std::forward<F>(f)(**this) : R<F, T&>(unexpect, error()); }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    return has_value() ? std::forward<F>(f)(**this) : R<F, const T&>(unexpect, error());
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    return has_value() ? std::forward<F>(f)(std::move(**this)) : R<F, T&&>(unexpect, std::move(error()));
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)(**this);
      return expected<U, E>();
    } else {
      return expected<U, E>(std::forward<F>(f)(**this));
    }
  }
  template <class F>
  constexpr auto transform(F&& f) && {
    using U = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (!has_value()) return expected<U, E>(unexpect, std::move(error()));
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)(std::move(**this));
      return expected<U, E>();
    } else {
      return expected<U, E>(std::forward<F>(f)(std::move(**this)));
    }
  }
  template <class F>
  constexpr expected or_else(F&& f) const& {
    return has_value() ? *this : std::forward<F>(f)(error());
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
    if (has_value()) return expected<T, G>(**this);
    return expected<T, G>(unexpect, std::forward<F>(f)(error()));
  }

  template <class... A>
  constexpr T& emplace(A&&... a) {
    return v_.template emplace<0>(std::forward<A>(a)...);
  }

 private:
  template <class F, class Arg>
  using R = std::remove_cvref_t<std::invoke_result_t<F, Arg>>;
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access<E>(std::get_if<1>(&v_)->e);
  }
  std::variant<T, Err> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() noexcept = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : err_(E(u.error())), has_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : err_(E(std::move(u).error())), has_(false) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : err_(E(std::forward<A>(a)...)), has_(false) {}

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_) throw bad_expected_access<E>(*err_);
  }
  constexpr E& error() & noexcept { return *err_; }
  constexpr const E& error() const& noexcept { return *err_; }
  constexpr E&& error() && noexcept { return std::move(*err_); }

  template <class F>
  constexpr auto and_then(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F>>;
    return has_ ? std::forward<F>(f)() : U(unexpect, error());
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (!has_) return expected<U, E>(unexpect, error());
    if constexpr (std::is_void_v<U>) {
      std::forward<F>(f)();
      return expected<U, E>();
    } else {
      return expected<U, E>(std::forward<F>(f)());
    }
  }
  template <class F>
  constexpr expected or_else(F&& f) const& {
    return has_ ? *this : std::forward<F>(f)(error());
  }

 private:
  std::optional<E> err_;
  bool has_ = true;
};

}  // namespace quorvel
#endif
