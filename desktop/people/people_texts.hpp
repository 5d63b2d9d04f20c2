#pragma once
// The People page's texts as functions of their values: who a person is
// called, the order of the list, the page's counts, the invite's lifetime
// and the invite text that goes to the person.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/member.hpp"

namespace quorvel::desktop {

inline constexpr std::uint64_t invite_lifetimes_secs[] = {3'600, 86'400, 604'800};
inline constexpr std::uint64_t default_invite_secs = 604'800;

// The trimmed name, or the e-mail address when the name is blank.
std::string display_name(const proto::User& person);
// By display name in lower case, byte by byte.
std::vector<proto::User> sorted_people(std::vector<proto::User> people);
// "Who can use this network", or "2 people with 3 devices".
std::string people_subtitle(std::size_t people, std::size_t computers);
// "0 hours", "1 hour", "23 hours", "1 day", "7 days".
std::string lifetime_text(std::uint64_t secs);
// The steps on the person's computer, as the invite dialog and the invite
// text give them: the app this system's Linux computers run, and its
// sign-in pane.
inline constexpr std::string_view invite_step_open = "Open the Quorvel app (the program quorvel) on a Linux computer.";
inline constexpr std::string_view invite_step_paste = "Paste the invite into its sign-in pane and choose Join network.";
// The text the copy button puts on the clipboard: what it is for, what to
// do with it, the ticket, and that it works once.
std::string invite_text(std::optional<std::string_view> network, std::string_view ticket, std::uint64_t secs);
// The reason an invite of a new person cannot be made yet, or none.
std::optional<std::string> invite_email_problem(std::string_view email, std::span<const proto::User> people);
inline constexpr std::string_view already_here_text =
    "This person is already here. To add a device, use the menu next to their name.";

}  // namespace quorvel::desktop
