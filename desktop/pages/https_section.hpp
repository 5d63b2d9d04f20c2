#pragma once
// The HTTPS card: whether the network's machines serve over HTTPS, its
// authorities and whether this computer trusts them, each machine's
// certificate, and for admins the switch, the web apps that machines serve
// over HTTPS under the network's names with the dialog that serves another,
// and starting over with a new authority. On a member's device (the This
// computer tab) the card shows the state without the admins' parts.

#include <optional>
#include <string>

#include "mesh/https/actions.hpp"
#include "mesh/https/page.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

// Keeps the card's state fresh and takes its job's outcome (also while
// the card is not drawn).
void keep_https_card(DesktopApp& app, UiContext& ui);
// `label`: the network's domain label; none: the one the rules name.
void https_section(DesktopApp& app, UiContext& ui, std::optional<std::string> label);
// The rows under the authorities while HTTPS is on: whether this computer
// trusts them, the removed ones it still trusts, each machine's
// certificate. A click writes the trust action into `action`.
void https_trust_rows(const mesh::https::HttpsPage& page, bool busy,
                      std::optional<mesh::https::HttpsAction>& action);

}  // namespace quorvel::desktop
