#pragma once
// The Names tab's state: the network's DNS settings as last loaded or
// saved, the one dialog (the add form of one kind, or the question before
// a removal), the error of the last attempt, the one save job, and the
// HTTPS card below the names.

#include <optional>
#include <string>
#include <variant>

#include "desktop/privnet/dns_form.hpp"
#include "desktop/privnet/https_state.hpp"
#include "desktop/state/page_data.hpp"
#include "desktop/state/page_jobs.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::desktop {

inline constexpr std::string_view dns_saved_text = "Saved. Computers hear about it right away";

struct NamesTab {
  PageData<proto::dns::DnsState> data;
  struct Remove {
    std::string title;
    mesh::names::DnsChange change;
    std::string explanation;
  };
  std::variant<std::monostate, DnsForm, Remove> dialog;
  // The last attempt's error, shown in the open dialog; cleared by every
  // action of the tab.
  std::optional<std::string> form_error;
  std::optional<UiJob<proto::dns::DnsState>> job;
  HttpsSection https;
};

}  // namespace quorvel::desktop
