#pragma once
// A visitor made of lambdas, one for each alternative of a std::variant:
//
//   std::visit(Overload{[](const Ok& o) { ... }, [](const auto&) { ... }}, value);

namespace quorvel {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace quorvel
