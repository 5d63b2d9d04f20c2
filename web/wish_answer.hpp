#pragma once
// Answering a website wish on an admin's device. The console shows the
// wish as `prepare_wish` describes it from this device's copy of the signed
// rules; after a yes, `answer_wish` describes it again and carries it out only
// when the network still looks exactly as it did when the admin was asked:
//
//   every change an Update        each asked to update now (quorvel/upgrade/1)
//   one UpdateChannel             the settings request (quorvel/control/4)
//   anything else                 one edit of the signed rules (quorvel/trust/1),
//                                 described a third time inside the edit with the
//                                 real keys; then the tickets of new join keys
//
// Log target "quorvel_web::wish".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/control/trust_client.hpp"
#include "proto/console.hpp"
#include "web/wish_view.hpp"

namespace quorvel::web {

inline constexpr std::string_view wish_log_target = "quorvel_web::wish";
inline constexpr std::size_t max_wish_changes = 20;
inline constexpr std::size_t max_wish_text_bytes = 400;

inline constexpr std::string_view network_changed_text =
    "The network changed after you were asked, so nothing was changed. Ask again on the website.";
inline constexpr std::string_view needs_signed_rules_text =
    "Changes from the website need signed rules, signed by this device. Turn signed rules on under Network, "
    "Security in this app, or use an admin's device that signs them.";
inline constexpr std::string_view cannot_read_rules_text =
    "This device cannot read the rules of the network now. Try again in a moment.";

// What both operations work with.
struct WishEnv {
  mesh::RulesClient client;  // its limit bounds every question to the control plane
  proto::Bytes32 network{};  // whose keeper holds this device's copy of the rules
  // The devices that wait to be let in as the caller knows them; none: the keeper's.
  std::optional<std::vector<proto::Waiting>> waiting;
};

struct WishTicket {
  std::optional<std::uint64_t> until_ms;
  std::string hint;
  std::string line;  // the key's prefix and the ticket's text
};

struct WishAnswer {
  std::string text;  // at most 400 bytes
  std::vector<WishTicket> tickets;
  std::optional<std::string> warning;
};

// Nothing when the wish may be described, else the text that refuses it.
std::optional<std::string> check_wish(std::span<const proto::WishChange> changes);

Task<Result<WishView>> prepare_wish(const WishEnv& env, const proto::AskedWish& wish);
// Errors are texts for the admin.
Task<Result<WishAnswer>> answer_wish(const WishEnv& env, const proto::AskedWish& wish, const WishView& shown);

// The shown item of an Update may hold more lines than the new one (the
// versions the console added), as long as it begins with the new one's.
bool same_view(const WishView& fresh, const WishView& shown, std::span<const proto::WishChange> changes);

// At most 400 bytes: a longer text keeps what ends on a character boundary
// at or before byte 397, then "...".
std::string cut_wish_text(std::string_view text);

}  // namespace quorvel::web
