#pragma once
// What a machine reports to serve over HTTPS, as the store keeps it (column
// `serving` of `https_serving`) and as the HTTPS requests carry it: the body
// encoding of the record, read member by member.
//
//   Serving   admins (bool)  fronts[]  problem?
//   Served    front { name? to host? }  by_admins (bool)  problem?

#include <cstdint>
#include <span>
#include <string_view>

#include "proto/decode_error.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::store {

// The store's error for a stored record that does not read.
inline constexpr std::string_view serving_unreadable = "what a machine serves about HTTPS cannot be read";

// Reads the three members from the start of `bytes`; what follows is the caller's.
proto::Decoded<proto::WithRest<proto::Serving>> decode_serving(std::span<const std::uint8_t> bytes);

}  // namespace quorvel::store
