#pragma once
// Wishes: the changes a website console asks for. The control server never
// makes them: the admin's app fetches a wish, shows it, answers yes or no,
// and after a yes makes the changes itself and reports how it went. At most
// one wish of a session is open at a time; three noes in a row end the
// console.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/signin/consoles.hpp"

namespace quorvel::signin {

inline constexpr std::chrono::seconds wish_answer_time{330};
inline constexpr std::chrono::seconds wish_making_hold{300};
inline constexpr std::uint32_t console_max_nos = 3;
inline constexpr std::size_t wish_text_max_chars = 400;

// Whether the wish's time for an answer has passed at `now`.
bool wish_answer_over(const Wish& wish, SteadyTime now);
bool wish_blocks(const Wish& wish, SteadyTime now);

// A number, nothing (the session went away), or a refusal.
server::Refusable<std::optional<std::uint64_t>> accept_wish(const server::ControlServer& server,
                                                            const proto::EndpointId& admin, const crypto::Hash& token,
                                                            std::vector<proto::WishChange> changes, SteadyTime now,
                                                            const server::Caller& admin_device,
                                                            std::string_view description);
std::optional<proto::AskedWish> next_wish(Consoles& consoles, const proto::EndpointId& admin, SteadyTime now);
std::optional<proto::WishProgress> wish_state(Consoles& consoles, const proto::EndpointId& admin,
                                              const crypto::Hash& token, std::uint64_t wish, SteadyTime now);
void expire_wishes(const server::ControlServer& server, const proto::EndpointId& admin, SteadyTime now);

struct EndTheConsole {
  crypto::Hash token{};
};
// Success, or success with the demand to end the console.
server::Refusable<std::optional<EndTheConsole>> handle_wish(const server::ControlServer& server,
                                                            const proto::EndpointId& admin, std::uint64_t wish,
                                                            const proto::WishOutcome& answer, SteadyTime now,
                                                            const server::Caller& admin_device);

// The text of a Made or Failed answer as it is kept: 400 characters at
// most, control characters as blanks, trimmed.
std::string clean_wish_text(std::string_view text);

}  // namespace quorvel::signin
