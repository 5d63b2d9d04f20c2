#pragma once
// One person on the People page: the header (avatar, name and e-mail, the
// "You" mark, the role, the menu and the button that opens the card), and,
// while the card is open, the person's computers and the machines they can
// use. A computer's row opens a card of its devices, from which the whole
// computer or one of its devices is offered for removal. Nothing here acts
// at once: a click sets the page's invite form or pending confirmation.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/people/computers.hpp"
#include "desktop/people/people_state.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

// What a person's card is drawn with in one frame.
struct CardContext {
  PeoplePageState& page;
  const proto::Device* this_device = nullptr;
  bool admin = false;
  std::uint64_t now_ms = 0;
  // The machines each person can use, once the rules are known.
  const std::optional<std::map<std::string, std::vector<std::string>>>* reach = nullptr;
  std::size_t machines = 0;
  // Set by "Show in Access".
  bool show_access = false;
};

// "1 device", "3 devices, 2 online".
std::string person_summary_text(std::size_t computers, std::size_t online);
// "Can use no machine", "Can use 1 machine", "Can use all 4 machines".
std::string machines_caption(std::size_t count, std::size_t machines);
// An invite for another device of the person, valid for 7 days.
InviteDialog invite_for(const proto::User& person);
// Whether the person's card is open: by default with fewer than 4 people or
// while searching, the other way round when flipped.
bool card_open(std::size_t people, bool searching, bool flipped);

// The header line; `open` says whether the card is open.
void person_header(CardContext& c, const proto::User& person, const std::vector<Computer>& computers, bool open);
// The open card's body: the computers and the machines the person can use.
void person_card_body(CardContext& c, const proto::User& person, const std::vector<Computer>& computers);
// One computer: its status, name, programs; a click opens its devices.
void computer_row(CardContext& c, const Computer& computer);

}  // namespace quorvel::desktop
