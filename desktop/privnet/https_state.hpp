#pragma once
// The HTTPS section of the Names tab: the network's HTTPS status as last
// loaded, the serve form while its dialog is open, and the one job that
// every HTTPS action of the section shares.

#include <optional>
#include <string>
#include <variant>

#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "mesh/https/page.hpp"

namespace quorvel::desktop {

struct ServeForm {
  std::string machine;  // its name in the rules; empty: none chosen
  std::string target;
  std::string host;
  std::optional<std::string> name;
};

// The request the form makes, or why it makes none yet.
std::variant<mesh::https::https_action::Serve, std::string> checked_serve_form(const ServeForm& form);

struct HttpsSection {
  PageData<mesh::https::HttpsPage> data;
  std::optional<ServeForm> form;
  std::optional<UiJob<std::string>> job;
};

}  // namespace quorvel::desktop
