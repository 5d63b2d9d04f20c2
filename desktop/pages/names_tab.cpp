// The Network page's Names tab, for admins: the network's own names, the DNS
// servers that answer the rest, the endings of short names, block lists and
// the names never blocked; each list with its entries to remove and a way
// to add one. Every change goes through the network's DNS settings under
// the revision that was read, so that another admin's change in between is
// refused rather than overwritten.

#include <fmt/format.h>
#include <imgui.h>

#include "desktop/app/desktop_app.hpp"
#include "desktop/pages/https_section.hpp"
#include "desktop/pages/pages.hpp"
#include "desktop/state/page_client.hpp"
#include "desktop/texts.hpp"
#include "desktop/ui/draw.hpp"
#include "mesh/names/dns_client.hpp"
#include "proto/address.hpp"
#include "proto/dns_settings.hpp"

namespace quorvel::desktop {

namespace {

namespace change = mesh::names::dns_change;
using proto::dns::DnsSettings;

// The link lives in this task's frame for the whole ask.
Task<Result<proto::dns::DnsState>> load_dns_settings(mesh::names::Link link) {
  co_return co_await mesh::names::get_dns_settings(link);
}

std::string network_domain(const AppState& state, const DnsSettings& settings) {
  if (settings.domain) return *settings.domain;
  return proto::label_from_name(state.link.network_name.value_or(""));
}

// A section: its heading, one row per entry with "Remove", and its add button.
struct Entry {
  std::string text;
  mesh::names::DnsChange remove;
};
void section(NamesTab& tab, std::string_view heading, std::string_view empty, const std::vector<Entry>& entries,
             std::string_view add, DnsFormKind kind) {
  vspace(10);
  heading_label(heading);
  ImGui::PushID(heading.data(), heading.data() + heading.size());
  if (entries.empty()) muted_label(empty);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    plain_label(entries[i].text);
    ImGui::SameLine();
    if (text_button("Remove")) {
      tab.form_error.reset();
      tab.dialog = NamesTab::Remove{entries[i].text, entries[i].remove};
    }
    ImGui::PopID();
  }
  if (plain_button(Icon::add, add)) {
    tab.form_error.reset();
    DnsForm form;
    form.kind = kind;
    tab.dialog = form;
  }
  ImGui::PopID();
}

template <class Options>
void pick(const char* id, const Options& labels, std::uint8_t& value) {
  std::vector<std::string> texts(std::begin(labels), std::end(labels));
  std::size_t current = value;
  if (choice_combo(id, "Choose", texts, current)) value = static_cast<std::uint8_t>(current);
}

void form_fields(DnsForm& form, const AppState& state) {
  const auto field = [](std::string_view label, const char* id, std::string& text, std::string_view hint) {
    labelled_text_field(label, id, text, hint);
  };
  switch (form.kind) {
    case DnsFormKind::name: {
      field("Name", "##dns-name", form.name, "web, or web.example.com");
      muted_label("Leads to");
      auto target = static_cast<std::uint8_t>(form.target);
      pick("##dns-target", std::array<std::string, 3>{"A machine", "An address", "Behind a machine"}, target);
      form.target = static_cast<DnsTarget>(target);
      if (form.target == DnsTarget::address) field("Address", "##dns-address", form.address, "10.0.0.5");
      if (form.target == DnsTarget::behind) field("Host", "##dns-host", form.host, "printer.lan");
      if (form.target != DnsTarget::address) {
        std::vector<std::string> machines;
        std::size_t current = machines.size() + 1;
        for (const auto& m : state.machines) {
          if (m.name == form.machine) current = machines.size();
          machines.push_back(m.name);
        }
        if (choice_combo("##dns-machine", "Choose a machine", machines, current)) form.machine = machines[current];
      }
      break;
    }
    case DnsFormKind::server: {
      auto protocol = static_cast<std::uint8_t>(form.protocol);
      pick("##dns-protocol", std::array<std::string, 3>{"Plain DNS", "DNS over TLS", "DNS over HTTPS"}, protocol);
      form.protocol = static_cast<DnsProtocol>(protocol);
      field("IP address", "##dns-address", form.address, "1.1.1.1");
      if (form.protocol == DnsProtocol::tls) field("Server name", "##dns-host", form.host, "dns.example");
      if (form.protocol == DnsProtocol::https)
        field("Web address", "##dns-host", form.host, "https://dns.example/dns-query");
      ImGui::Checkbox("Only for one domain", &form.for_domain);
      if (form.for_domain) field("Domain", "##dns-domain", form.name, "corp.example");
      break;
    }
    case DnsFormKind::ending: field("Domain", "##dns-name", form.name, "corp.example"); break;
    case DnsFormKind::list: field("Web address of the list", "##dns-name", form.name, "https://"); break;
    case DnsFormKind::exception: field("Name", "##dns-name", form.name, "ads.example"); break;
    case DnsFormKind::rename: field("New domain", "##dns-name", form.name, "home"); break;
  }
}

void start_job(NamesTab& tab, AppState& state, UiContext& ui, Task<Result<proto::dns::DnsState>> job) {
  tab.job = spawn_ui_job(state.executor, ui.repainter(), std::move(job));
}

void dialogs(NamesTab& tab, AppState& state, UiContext& ui, const proto::dns::DnsState& current,
             const std::string& domain) {
  const bool busy = tab.job.has_value();
  const bool linked = state.link.control && state.endpoint;
  auto link = [&] { return names_link(state, state.endpoint, *state.link.control); };
  if (auto* form = std::get_if<DnsForm>(&tab.dialog)) {
    const bool open = modal_dialog("add-dns", dns_form_title(form->kind), 460, [&](bool& close) {
      form_fields(*form, state);
      if (tab.form_error) notice_box(colour::error, *tab.form_error);
      vspace(6);
      ImGui::BeginDisabled(busy);
      const bool submit = accent_button(std::nullopt, dns_form_button(form->kind));
      ImGui::EndDisabled();
      ImGui::SameLine();
      if (plain_button(std::nullopt, "Cancel")) close = true;
      if (!submit || !linked) return;
      if (auto by_name = dns_server_by_name(*form)) {
        tab.form_error.reset();
        start_job(tab, state, ui,
                  add_dns_server_by_name(link(), current.revision, std::move(by_name->first),
                                         std::move(by_name->second)));
        return;
      }
      auto outcome = checked_dns_change(*form, current.settings, domain, state.link.network_name.value_or(""));
      if (auto* error = std::get_if<std::string>(&outcome)) {
        tab.form_error = *error;
        return;
      }
      tab.form_error.reset();
      start_job(tab, state, ui,
                change_dns_settings(link(), current.revision, std::get<mesh::names::DnsChange>(std::move(outcome))));
    });
    if (!open) tab.dialog = std::monostate{};
  } else if (auto* remove = std::get_if<NamesTab::Remove>(&tab.dialog)) {
    const bool open = modal_dialog("remove-dns", "Remove " + remove->what + "?", 460, [&](bool& close) {
      muted_label("Computers of your network stop using it right away.");
      if (tab.form_error) notice_box(colour::error, *tab.form_error);
      vspace(6);
      ImGui::BeginDisabled(busy);
      const bool confirm = accent_button(std::nullopt, "Remove it");
      ImGui::EndDisabled();
      ImGui::SameLine();
      if (plain_button(std::nullopt, "Cancel")) close = true;
      if (confirm && linked) start_job(tab, state, ui, change_dns_settings(link(), current.revision, remove->change));
    });
    if (!open) tab.dialog = std::monostate{};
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
      spinner();
    }
    return;
  }
  const proto::dns::DnsState current = *tab.data.value;
  const DnsSettings& s = current.settings;
  const std::string domain = network_domain(state, s);

  ImGui::BeginChild("##names", {0, 0}, false);
  muted_label("The network\u2019s names end in ." + domain + ".quorvel.");
  std::vector<Entry> records, servers, endings, lists, allowed;
  for (const auto& r : s.records)
    records.push_back({r.name + " \u2192 " + proto::dns::target_text(r.to), change::RemoveRecord{r.name, r.to}});
  for (const auto& server : s.servers)
    servers.push_back({proto::dns::server_text(server), change::RemoveServer{server, std::nullopt}});
  for (const auto& d : s.domains)
    for (const auto& server : d.servers)
      servers.push_back({proto::dns::server_text(server) + " for " + d.domain, change::RemoveServer{server, d.domain}});
  for (const auto& e : s.search) endings.push_back({e, change::RemoveSearch{e}});
  for (const auto& l : s.lists) lists.push_back({l, change::RemoveList{l}});
  for (const auto& a : s.allowed) allowed.push_back({a, change::Disallow{a}});
  section(tab, "Names", "No names of its own yet. Machines are found by their names anyway.", records, "Add a name",
          DnsFormKind::name);
  section(tab, "DNS servers", "None: computers ask their own servers for every other name.", servers,
          "Add a DNS server", DnsFormKind::server);
  section(tab, "Endings for short names", "None.", endings, "Add an ending", DnsFormKind::ending);
  section(tab, "Block lists", "None.", lists, "Add a block list", DnsFormKind::list);
  section(tab, "Never blocked", "None.", allowed, "Add an exception", DnsFormKind::exception);
  https_section(app, ui, domain);
  ImGui::EndChild();
  dialogs(tab, state, ui, current, domain);
}

}  // namespace quorvel::desktop
