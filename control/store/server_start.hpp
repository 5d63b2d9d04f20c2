#pragma once
// What the control server does to the stored connection halves when it
// starts: the watch streams that reported them are gone, so no half that was
// open before the start can be trusted after it.

#include <cstdint>

#include "control/store/store.hpp"

namespace quorvel::store {

// Every open half whose other end is the control server, in all networks,
// becomes closed (its unknown mark cleared).
StoreResult<void> store_close_control_halves(LockedStore& store);
// Every other open half not yet of unknown state becomes unknown since now_ms.
StoreResult<void> store_mark_open_halves_unknown(LockedStore& store, std::uint64_t now_ms);

}  // namespace quorvel::store
