// The fields of the Names tab's add dialog, by the dialog's kind. The form
// edits its record and nothing else: what was typed is checked when the
// admin confirms (dns_server_form).

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.hpp"
#include "crypto/encoding.hpp"
#include "desktop/pages/names_parts.hpp"
#include "desktop/pages/network_cards.hpp"
#include "desktop/ui/choice_fields.hpp"
#include "desktop/ui/draw.hpp"
#include "desktop/ui/kit.hpp"
#include "desktop/ui/rows.hpp"

namespace quorvel::desktop {

namespace {

// The fields and the rows of choices: at least 460 points wide, and as
// wide as the dialog when it is wider, where each choice has room for its
// whole title ("Behind a machine").
constexpr float row_points = 460;
// In pixels. The pickers and card rows take points, so their callers divide by points(1).
float row_width() { return std::max(points(row_points), ImGui::GetContentRegionAvail().x); }
// Fills in the sentence shown for a rename; nothing else in this file reads it.
constexpr auto old_domain_days = 30;

// The last number of an option is the value dns_record_form tests in entry_target: 1 asks for an
// address, 2 for a host and the machine leading to it, and 0 for a machine alone.
constexpr std::array<ChoiceOption, 3> entry_targets = {{{"A machine", "Of this network", Icon::servers, 0},
                                                        {"An address", "Anywhere", Icon::open_outside, 1},
                                                        {"Behind a machine", "A host by name", Icon::tag, 2}}};
constexpr std::array<ChoiceOption, 2> server_scopes = {{{"All names", "Everything", Icon::tag, 0},
                                                        {"One domain", "Such as your office", Icon::file_folder, 1}}};
// As above, for server_protocol: 1 adds the certificate name, 2 the web address, and 0 adds no
// field.
constexpr std::array<ChoiceOption, 3> server_protocols = {{{"Plain", "Not encrypted", Icon::eye, 0},
                                                           {"TLS", "Encrypted", Icon::shield, 1},
                                                           {"HTTPS", "Encrypted", Icon::shield, 2}}};

// The server form draws two of these rows, and the pushed `id` keeps their cards apart for ImGui.
void choice_row(const char* id, std::span<const ChoiceOption> choices, std::uint8_t& field) {
  ImGui::PushID(id);
  // The card row takes its width in points.
  choice_card_row(choices, field, row_width() / points(1));
  ImGui::PopID();
}

// The form stores the machine's ID in hexadecimal, not its name, so machines with the same name
// remain distinct choices.
void machine_picker(DnsForm& form, std::span<const proto::Device> machines, std::string_view hint) {
  std::vector<SearchEntry> entries;
  for (const auto& m : machines) entries.push_back({crypto::to_hex(m.id), m.name});
  searchable_combo("##machine", hint, row_width() / points(1), form.machine_id, entries);
}

const char* const example_domain = "corp.example";

}  // namespace

// Draws the fields of one kind per frame and writes straight into `form`. The text members are
// shared: main_text is a name, a domain or a list's address depending on the kind, and detail_text
// is a host, a certificate name or a web address. Each case must leave by `break`, since a return
// would skip the PopItemWidth at the end.
void dns_record_form(DnsForm& form, std::span<const proto::Device> machines, std::string_view label) {
  ImGui::PushItemWidth(row_width());
  switch (form.form_kind) {
    case DnsFormKind::name: {
      labelled_text_field("Name", "##dns-name", form.main_text, "wiki");
      // The trimmed copy serves the preview alone; form.main_text keeps what was typed. An empty
      // or blank field previews "wiki", the same name as the field's hint.
      const std::string name(trim(form.main_text));
      muted_label("Computers find it as " + full_name(name.empty() ? "wiki" : name, label));
      vspace(4);
      choice_row("target", entry_targets, form.entry_target);
      // Tested after the row is drawn, so picking another target swaps the fields in the same
      // frame.
      if (form.entry_target == 1) {
        labelled_text_field("IP address", "##dns-address", form.address_text, "192.168.1.9");
      } else if (form.entry_target == 2) {
        labelled_text_field("Host", "##dns-host", form.detail_text, "printer.example.com");
        machine_picker(form, machines, "The machine that leads there");
        muted_label(
            "The machine looks the host up in its own network each time, and answers only with addresses that a "
            "rule lets the asking device use there.");
      } else {
        machine_picker(form, machines, "Choose a machine");
      }
      break;
    }
    case DnsFormKind::server:
      choice_row("scope", server_scopes, form.server_scope);
      // Hiding the field does not clear it: a domain typed before switching to "All names" is
      // still in main_text, so server_scope decides whether it counts.
      if (form.server_scope == 1) labelled_text_field("Domain", "##dns-domain", form.main_text, example_domain);
      vspace(4);
      choice_row("protocol", server_protocols, form.server_protocol);
      if (form.server_protocol == 1)
        labelled_text_field("Name in its certificate", "##dns-detail", form.detail_text, "dns.example.com");
      else if (form.server_protocol == 2)
        labelled_text_field("Web address", "##dns-detail", form.detail_text,
                            "https://dns.example.com/dns-query");
      // Asked for under every protocol, as the certificate name or web address above comes in
      // addition to it.
      labelled_text_field("IP address or name", "##dns-address", form.address_text, "192.0.2.1");
      muted_label(
          "A name is looked up on this computer when you save, and the server is kept with the address it has now: "
          "computers cannot look up the server that answers their names.");
      break;
    case DnsFormKind::ending:
      // The "##dns-name" ID recurs in several cases without a clash, because a single case runs
      // per frame.
      labelled_text_field("Domain", "##dns-name", form.main_text, example_domain);
      muted_label("Somebody must answer its names: add a DNS server for it first.");
      break;
    case DnsFormKind::list:
      labelled_text_field("Web address", "##dns-name", form.main_text, "https://lists.example.com/hosts.txt");
      muted_label("Hosts files, lists of names and filter lists for browsers work.");
      break;
    case DnsFormKind::exception:
      labelled_text_field("Name", "##dns-name", form.main_text, "ads.example.com");
      muted_label("Everything below it works too, whatever the lists say.");
      break;
    case DnsFormKind::rename:
      labelled_text_field("New domain", "##dns-name", form.main_text, "office");
      // Built anew each frame from the typed text. If new_domain_label gives "office" and the
      // current label is "home", it speaks of mini.office.quorvel and says that names under
      // home.quorvel keep working for 30 days.
      muted_label(fmt::format("Devices will be called like mini.{}.{}, and your names and short names move along. "
                              "Names under {}.{} keep working for {} days, so that scripts and bookmarks can follow.",
                              new_domain_label(form.main_text), "quorvel", label, "quorvel", old_domain_days));
      break;
  }
  ImGui::PopItemWidth();
}

}  // namespace quorvel::desktop
