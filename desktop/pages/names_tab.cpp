// The Network page's Names tab, for admins: the network's DNS settings
// loaded and kept fresh, the results of the change job, the body of cards,
// and the two dialogs: the add form of one kind ("add-dns") and the
// question before a removal ("remove-dns"). Every change goes through the
// network's DNS settings under the revision that was read, so that another
// admin's change in between is refused rather than overwritten.

#include <imgui.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/names_parts.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/privnet/names_jobs.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/settings_cards.hpp"
#include "mesh/names/dns_client.hpp"
#include "proto/address.hpp"

namespace quorvel::desktop {

namespace {

constexpr float dialog_width = 460;
// The forms with a row of three choice cards: the kit's cards need this
// much for their titles ("Behind a machine") beside their icons.
constexpr float wide_dialog_width = 560;

// The link lives in this task's frame for the whole ask.
Task<Result<proto::dns::DnsState>> load_dns_settings(mesh::names::Link link) {
  co_return co_await mesh::names::get_dns_settings(link);
}

std::string domain_label(const AppState& state, const proto::dns::DnsSettings& settings) {
  if (settings.domain) return *settings.domain;
  return proto::label_from_name(state.link.network_name.value_or(""));
}

void dialog_error_notice(const std::optional<std::string>& error) {
  if (error) notice_box(colour::error, as_sentence(*error));
}

// Confirmed: a server named by a name is looked up here first; any other
// record becomes its change, tried on a copy of the settings before it is
// sent.
void submit_form(DesktopApp& app, UiContext& ui, const DnsForm& form, const proto::dns::DnsState& current,
                 const std::string& label) {
  auto& tab = app.names;
  auto& state = app.state;
  tab.form_error.reset();
  if (auto by_name = dns_server_by_name(form)) {
    if (!state.link.network_id || !state.link.control || !state.endpoint) return;
    tab.job = spawn_ui_job(state.executor, ui.repainter(),
                           add_server_job(names_link(state, state.endpoint, *state.link.control),
                                          std::move(by_name->text), std::move(by_name->domain)));
    return;
  }
  auto outcome = checked_dns_change(form, state.machines, current.settings, label);
  if (auto* error = std::get_if<std::string>(&outcome)) {
    tab.form_error = std::move(*error);
    return;
  }
  start_dns_change(app, ui, std::get<mesh::names::DnsChange>(std::move(outcome)));
}

void dialogs(DesktopApp& app, UiContext& ui, const proto::dns::DnsState& current, const std::string& label) {
  auto& tab = app.names;
  const bool busy = tab.job.has_value();
  if (auto* form = std::get_if<DnsForm>(&tab.dialog)) {
    bool submit = false, cancel = false;
    const bool three_choices = form->form_kind == DnsFormKind::name || form->form_kind == DnsFormKind::server;
    const float width = three_choices ? wide_dialog_width : dialog_width;
    const bool open = modal_dialog("add-dns", dns_form_title(form->form_kind), width, [&](bool&) {
      dns_record_form(*form, app.state.machines, label);
      dialog_error_notice(tab.form_error);
      vspace(6);
      settings_action_row(dns_form_button(form->form_kind), false, busy, submit, cancel);
    });
    if (submit && !busy) submit_form(app, ui, *form, current, label);
    if (!open || cancel) {
      tab.dialog = std::monostate{};
      tab.form_error.reset();
    }
  } else if (auto* remove = std::get_if<NamesTab::Remove>(&tab.dialog)) {
    bool confirm = false, cancel = false;
    const bool open = modal_dialog("remove-dns", remove->title, dialog_width, [&](bool&) {
      muted_label(remove->explanation);
      dialog_error_notice(tab.form_error);
      vspace(6);
      ImGui::BeginDisabled(busy);
      confirm = icon_button(Icon::trash, "Remove", danger_colours);
      ImGui::EndDisabled();
      ImGui::SameLine();
      cancel = plain_button(std::nullopt, "Cancel");
      if (busy) {
        ImGui::SameLine();
        spinner();
      }
    });
    if (confirm && !busy) start_dns_change(app, ui, remove->change);
    if (!open || cancel) {
      tab.dialog = std::monostate{};
      tab.form_error.reset();
    }
  }
}

}  // namespace

void names_tab(DesktopApp& app, UiContext& ui) {
  auto& tab = app.names;
  auto& state = app.state;
  refresh_page_data(tab.data, state, ui, [&state](std::shared_ptr<p2p::Endpoint> endpoint, proto::EndpointId control) {
    return load_dns_settings(names_link(state, std::move(endpoint), control));
  });
  if (auto outcome = take_job_result(tab.job)) {
    if (auto* done = std::get_if<Done<proto::dns::DnsState>>(&*outcome)) {
      tab.data.value = std::move(done->value);
      tab.data.wanted = true;
      tab.dialog = std::monostate{};
      success_toast(state, std::string(dns_saved_text));
    } else if (std::holds_alternative<std::monostate>(tab.dialog)) {
      error_toast(state, as_sentence(std::get<Failed>(*outcome).text));
    } else {
      tab.form_error = std::get<Failed>(*outcome).text;
    }
  }
  if (tab.data.error) {
    notice_box(colour::warning, "Could not load the DNS settings." +
                                    std::string(tab.data.value ? " What you see may be out of date." : ""));
    if (text_button("Try again")) tab.data.wanted = true;
    vspace(8);
  }
  if (!tab.data.value) {
    if (!tab.data.error) {
      vspace(24);
      page_spinner();
    }
    return;
  }
  const proto::dns::DnsState current = *tab.data.value;
  const std::string label = domain_label(state, current.settings);
  ImGui::BeginChild("##names", {0, 0}, false);
  names_page_body(app, ui, current.settings, label);
  ImGui::EndChild();
  dialogs(app, ui, current, label);
}

}  // namespace quorvel::desktop
