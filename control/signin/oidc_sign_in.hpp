#pragma once
// Pieces of the OpenID Connect flows that stand on their own: the browser
// start (PKCE S256, state and nonce) and the check of the address the
// browser came back to.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "control/signin/provider.hpp"
#include "control/store/sso.hpp"

namespace quorvel::signin {

inline constexpr std::uint64_t browser_wait_secs = 900;
inline constexpr std::uint64_t device_code_max_secs = 900;
inline constexpr std::uint64_t device_poll_max_secs = 60;
inline constexpr std::size_t browser_reply_max_bytes = 8192;

struct BrowserStart {
  std::string url;
  std::string state;
  std::string nonce;
  std::string verifier;
};

// The authorization address carries no redirect_uri: the device adds its
// own loopback address before it opens the browser.
Result<BrowserStart> oidc_authorize_url(const Provider& provider, const store::SsoRecord& record);

// The S256 challenge of a verifier.
std::string pkce_challenge(std::string_view verifier);

}  // namespace quorvel::signin
