/*
 * Overwrites a buffer's whole allocated size, not just the text's length, before freeing it;
 * instantiated for char.
 */
#include "desktop/ui/secret_string.hpp"

#include "crypto/bytes.hpp"

namespace quorvel::desktop {

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)});
  std::allocator<T>{}.deallocate(p, n);
}
template struct WipingAllocator<char>;

}  // namespace quorvel::desktop
