#pragma once
// What the People page keeps between frames: its loaded list of people,
// the search, the cards opened or closed against their default, the invite
// dialog and the confirmation of a role change or a removal, each with its
// job.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "desktop/people/computers.hpp"
#include "desktop/people/effective_access.hpp"
#include "desktop/people/people_texts.hpp"
#include "desktop/people/rows_in_view.hpp"
#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

namespace person_confirm {
struct Role {
  proto::User person;
  bool to_admin = false;
};
struct RemovePerson {
  proto::User person;
};
// One entry of the list: a device, or all devices of one computer.
struct RemoveDevices {
  std::string name;
  std::vector<proto::Device> devices;
};
}  // namespace person_confirm
using PersonConfirm = std::variant<person_confirm::Role, person_confirm::RemovePerson, person_confirm::RemoveDevices>;

struct InviteDialog {
  // Another device of this person; a new person when absent.
  std::optional<proto::User> for_person;
  std::string email, name;
  bool admin = false;
  std::uint64_t lifetime_secs = default_invite_secs;
  bool focus_asked = false;
  std::optional<std::string> error;
  // The ticket and the text around it, shown once: they live only here.
  std::optional<std::string> ticket;
  std::optional<std::string> invite_text;
  // Either copy; the invite with instructions.
  bool copied = false;
  bool copied_with_instructions = false;
  bool close_tried = false;
  std::optional<UiJob<std::string>> job;
};

// What the list is made of, worked out when the people, the access rules
// or the network's data changed rather than in every frame. The computers
// and each person's devices point into `clients`.
struct PeopleListed {
  std::vector<proto::User> people;  // sorted
  std::vector<proto::Device> clients;
  std::vector<Computer> computers;
  std::map<std::string_view, std::vector<const proto::Device*>> theirs;
  // The machines each person can use, once the access rules are loaded.
  std::optional<std::map<std::string, std::vector<std::string>>> reach;
  std::size_t machines = 0;
};

struct PeoplePageState {
  PageData<std::vector<proto::User>> people;
  // Moves with each load of the people delivered.
  std::uint64_t changes = 0;
  // The counts of changes (of the people, of the access rules, of the
  // network's data) at which `listed` was worked out.
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> listed_at;
  // What the rules route through machines when the list was made: it comes
  // with page data of its own.
  RoutedRules listed_routed;
  PeopleListed listed;
  std::string search;
  std::set<std::string> flipped;
  std::optional<PersonConfirm> confirm;
  std::optional<std::string> confirm_error;
  std::optional<UiJob<std::string>> confirm_job;
  std::optional<InviteDialog> invite;
  // The height of each person's card when last drawn.
  RowHeights card_heights;
};

}  // namespace quorvel::desktop
