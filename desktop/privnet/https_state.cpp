#include "desktop/privnet/https_state.hpp"

#include "base/text.hpp"
#include "desktop/ui/texts.hpp"
#include "mesh/rules/fronts.hpp"

namespace quorvel::desktop {

std::variant<mesh::https::https_action::Serve, std::string> checked_serve_form(const ServeForm& form) {
  if (form.machine.empty()) return std::string("Choose a machine");
  proto::Front front;
  front.to = std::string(trim(form.target));
  const std::string host(trim(form.host));
  if (!host.empty()) front.host = host;
  front.name = form.name;
  // Where requests go is asked first: a wrong Host header matters only
  // once there is somewhere to send it.
  if (front.to.empty()) return std::string("Say where requests go");
  auto target = mesh::rules::check_front(front);
  if (!target) return as_sentence(target.error().text());
  if (std::holds_alternative<mesh::rules::front_target::Name>(*target))
    return std::string("Admins choose a port or an address; a name is for the machine\u2019s administrator");
  return mesh::https::https_action::Serve{form.machine, std::move(front)};
}

}  // namespace quorvel::desktop
