/*
 * Builds wording from plain values and keeps nothing between calls. The sort orders by what
 * display_name returns, so the list follows the names as shown, and the invite's closing line
 * takes its wording from lifetime_text.
 */
#include "desktop/people/people_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/rules/selectors.hpp"

namespace quorvel::desktop {

std::string display_name(const proto::User& person) {
  const auto name = trim(person.name);
  return name.empty() ? person.email : std::string(name);
}

std::vector<proto::User> sorted_people(std::vector<proto::User> people) {
  // Stable, so two people with the same lowered name stay in the order they arrived in.
  std::stable_sort(people.begin(), people.end(), [](const proto::User& a, const proto::User& b) {
    return lower(display_name(a)) < lower(display_name(b));
  });
  return people;
}

std::string people_subtitle(std::size_t people, std::size_t computers) {
  if (people == 0) return "Who can use this network";
  return fmt::format("{} with {}", count_noun(people, "person", "people"), count_noun(computers, "device", "devices"));
}

std::string lifetime_text(std::uint64_t secs) {
  // Whole units, rounded down: 90'000 seconds give "1 day" and 5'400 give "1 hour".
  if (secs >= 86'400) return count_noun(secs / 86'400, "day", "days");
  return count_noun(secs / 3'600, "hour", "hours");
}

std::string invite_text(std::optional<std::string_view> network, std::string_view ticket, std::uint64_t secs) {
  const std::string_view name = network && !network->empty() ? *network : std::string_view("Quorvel");
  return fmt::format(
      "You are invited to {} on Quorvel.\n\n1. {}\n2. {}\n\n{}\n\nThe invite works once, within {}. Do not "
      "share it.\n",
      name, invite_step_open, invite_step_paste, ticket, lifetime_text(secs));
}

std::optional<std::string> invite_email_problem(std::string_view email, std::span<const proto::User> people) {
  if (trim(email).empty()) return "Enter an email address";
  auto checked = mesh::rules::check_email(email);
  if (!checked) return "This is not a complete email address";
  // Compares the address as check_email returned it, not as typed, and compares exactly, so it
  // matches only addresses listed in that same form.
  if (std::any_of(people.begin(), people.end(), [&](const proto::User& u) { return u.email == *checked; }))
    return std::string(already_here_text);
  return std::nullopt;
}

}  // namespace quorvel::desktop
