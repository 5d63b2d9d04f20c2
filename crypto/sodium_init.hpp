#pragma once
// libsodium must be initialised once before use; every wrapper calls this.

namespace quorvel::crypto::detail {
void ensure_sodium();
}
