#pragma once
// The pieces of the Network page's Names tab: the body of six cards drawn
// in the tab's scroll area, and the form of the add dialog.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/privnet/names_tab_state.hpp"
#include "proto/dns_settings.hpp"
#include "proto/member.hpp"

namespace quorvel::desktop {

class DesktopApp;
class UiContext;

// The cards of the settings; a click starts the tab's change job with one
// change, or fills the add dialog or the question before a removal.
void names_page_body(DesktopApp& app, UiContext& ui, const proto::dns::DnsSettings& settings,
                     const std::string& label);

// Starts the tab's change job (replacing one that runs); nothing without
// the network's id.
void start_dns_change(DesktopApp& app, UiContext& ui, mesh::names::DnsChange change);

// The row text of an earlier domain until `until_ms`: "... for 1 day",
// "... for N days" (days begun count); none once its time has passed.
std::optional<std::string> old_domain_text(std::uint64_t until_ms, std::uint64_t now_ms);

// The fields of the add dialog's kind; `machines` are those it offers.
void dns_record_form(DnsForm& form, std::span<const proto::Device> machines, std::string_view label);

}  // namespace quorvel::desktop
