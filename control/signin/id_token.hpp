#pragma once
// The ID token that a provider's token endpoint hands over after a sign-in.
// It comes straight from the provider over verified TLS, so its header and
// signature are not examined: the claims are read and checked one by one,
// in a fixed order, and the first failing check is the refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "control/store/sso.hpp"

namespace quorvel::signin {

// Seconds of clock difference forgiven on the token's expiry.
inline constexpr std::uint64_t id_token_leeway_secs = 60;

// `now_secs` is the wall clock in seconds since the Unix epoch; `nonce` is
// the one the browser flow put into its request (the device flow has none).
Result<store::TokenIdentity> check_id_token(std::string_view token, std::string_view expected_issuer,
                                            const store::SsoRecord& record, std::uint64_t now_secs,
                                            const std::optional<std::string>& nonce);

}  // namespace quorvel::signin
