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
#include <variant>
#include <vector>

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
  bool copied = false;
  bool close_tried = false;
  std::optional<UiJob<std::string>> job;
};

struct PeoplePageState {
  PageData<std::vector<proto::User>> people;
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
