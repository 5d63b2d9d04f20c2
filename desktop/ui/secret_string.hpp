#pragma once
// A string whose every buffer is overwritten before it goes back to the
// heap (also when a longer text moves it): for passwords and secrets, and
// for the copies of a field's text that the fields keep while it is edited.

#include <cstddef>
#include <memory>
#include <string>

namespace quorvel::desktop {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n);
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace quorvel::desktop
