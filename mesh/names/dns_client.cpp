/*
 * Reads and replaces the network's DNS settings, and holds the checks and the renaming that such
 * changes need. get_dns_settings and set_dns_settings try the signed rules first and turn to the
 * control plane through ask_dns when those do not apply. On the signed path dns_state_of derives
 * the revision from the settings themselves, and set_draft_dns checks new settings before they
 * enter the draft. A writer must pass the revision it got from an earlier read, as that is what
 * exposes a change made in between.
 */
#include "mesh/names/dns_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "crypto/blake3.hpp"
#include "crypto/contexts.hpp"
#include "mesh/control/signed_edit.hpp"
#include "mesh/https/names.hpp"
#include "proto/body.hpp"
#include "proto/dns_checks.hpp"
#include "proto/dns_msg.hpp"
#include "proto/address.hpp"

namespace quorvel::mesh::names {

namespace dns = proto::dns;

dns::DnsState dns_state_of(const rules::Document& document) {
  const std::vector<std::uint8_t> bytes = proto::encode_body(document.dns);
  const auto hash = crypto::derive_key(crypto::contexts::dns_part_hash, bytes);
  std::uint64_t revision = 0;
  // Runs from byte 7 down to byte 0, so byte 0 ends up lowest: a hash starting 01 02 and then six
  // zero bytes gives 0x0201, or 513. Equal settings give an equal revision, so a change that was
  // undone again is not noticed as one.
  for (int i = 7; i >= 0; --i) revision = (revision << 8) | hash[static_cast<std::size_t>(i)];
  return dns::DnsState{revision, document.dns};
}

Result<void> check_changed_records(const dns::DnsSettings& settings, const dns::DnsSettings& old,
                                   std::span<const rules::Member> devices) {
  for (const auto& record : settings.records) {
    // A record already in `old` is skipped, so one whose machine has since left the network does
    // not block an unrelated edit.
    if (std::find(old.records.begin(), old.records.end(), record) != old.records.end()) continue;
    if (dns::under_quorvel(record.name) && !devices.empty()) {
      // Only the first label is compared with the device names: for nas.home.quorvel that is nas.
      const std::string first = record.name.substr(0, record.name.find('.'));
      if (std::any_of(devices.begin(), devices.end(), [&](const rules::Member& m) { return m.name == first; }))
        return fail(fmt::format("{} is already the name of a device", record.name));
    }
    const std::string* machine = nullptr;
    if (const auto* m = std::get_if<dns::target::Machine>(&record.to)) machine = &m->name;
    if (const auto* b = std::get_if<dns::target::Behind>(&record.to)) machine = &b->machine;
    // The target must name a device whose place is Machine; with an empty device list such a
    // record is refused.
    if (machine && std::none_of(devices.begin(), devices.end(), [&](const rules::Member& m) {
          return m.name == *machine && m.place == rules::Place::Machine;
        }))
      return fail(fmt::format("there is no machine called {}", *machine));
  }
  return {};
}

Result<dns::DnsState> set_draft_dns(rules::Draft& draft, dns::DnsSettings settings) {
  dns::DnsSettings checked = QV_TRY(dns::validate_dns_settings(std::move(settings)));
  const std::string label = proto::label_from_name(draft.document.name);
  QV_TRY(dns::check_dns_in_network(checked, draft.document.ranges, label));
  // This must run before the draft is overwritten, because it compares the new records with those
  // still in the draft.
  QV_TRY(check_changed_records(checked, draft.document.dns, draft.document.devices));
  draft.document.dns = std::move(checked);
  return dns_state_of(draft.document);
}

std::string move_name_to_domain(std::string_view name, std::string_view full) {
  if (!dns::under_quorvel(name) || name == "quorvel" || dns::name_under(name, full)) return std::string(name);
  // Drop the old network label and "quorvel".
  std::string_view rest = name.substr(0, name.size() - std::string_view(".quorvel").size());
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::string(full);
  return fmt::format("{}.{}", rest.substr(0, dot), full);
}

Result<dns::DnsSettings> rename_dns_domain(dns::DnsSettings s, std::string_view current, std::string_view text,
                                           std::uint64_t now_ms) {
  const std::string label = QV_TRY(dns::normalize_domain_label(text));
  if (label == current) return fail(fmt::format("{}.quorvel is the network's domain already", label));
  const std::string full = label + ".quorvel";
  for (auto& record : s.records) record.name = move_name_to_domain(record.name, full);
  for (auto& name : s.search) name = move_name_to_domain(name, full);
  std::vector<dns::OldDomain> kept;
  for (auto& old : s.old_domains) {
    // Expired labels go. So does the new label, which would otherwise be current and old at once,
    // and the label being left, which is added again below with a fresh end.
    if (old.until_ms > now_ms && old.label != label && old.label != current) kept.push_back(std::move(old));
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The end stops at the largest value instead of wrapping round, which would make the label look
  // long expired.
  kept.push_back({std::string(current), now_ms > max - old_domain_keep_ms ? max : now_ms + old_domain_keep_ms});
  while (kept.size() > dns::max_old_domains) {
    // Of equal ends the first goes.
    auto soonest = std::min_element(kept.begin(), kept.end(),
                                    [](const auto& a, const auto& b) { return a.until_ms < b.until_ms; });
    kept.erase(soonest);
  }
  s.old_domains = std::move(kept);
  s.domain = label;
  return dns::validate_dns_settings(std::move(s));
}

namespace {

Result<dns::DnsState> state_of_answer(dns::DnsAnswer answer) {
  if (auto* state = std::get_if<dns::dns_answer::State>(&answer)) return std::move(state->state);
  return fail(refusal_error(std::get<dns::dns_answer::Error>(answer).error));
}

Task<Result<dns::DnsState>> ask_dns(const Link& link, dns::DnsRequest request) {
  const dns::DnsRequest asked = std::move(request);
  auto asking = ask_control_plane<dns::DnsAnswer>(link, dns_topic, asked, link.client.limit);
  auto answer = co_await std::move(asking);
  if (!answer) co_return fail(std::move(answer).error());
  co_return state_of_answer(std::move(*answer));
}

}  // namespace

Task<Result<dns::DnsState>> get_dns_settings(const Link& link) {
  auto keeper = rules::shared_keeper(link.client.endpoint->id(), link.network, std::nullopt);
  auto loading = load_rules(link.client, *keeper);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return fail(std::move(loaded).error());
  // Rules held here answer the read without asking for the settings; the other outcome of loading
  // goes on to the control plane.
  if (auto* held = std::get_if<std::shared_ptr<const rules::CheckedRules>>(&*loaded))
    co_return dns_state_of((*held)->document);
  dns::DnsRequest request = dns::dns_request::Get{};
  co_return co_await ask_dns(link, std::move(request));
}

Task<Result<dns::DnsState>> set_dns_settings(const Link& link, dns::DnsSettings settings, std::uint64_t revision) {
  const dns::DnsSettings wanted = std::move(settings);
  const std::uint64_t read_revision = revision;
  dns::DnsState made;
  // The lambda refers to locals of this coroutine, which stay alive while the edit is awaited. The
  // revision is compared inside the edit, so it is tested against the very draft that gets
  // changed. `wanted` is copied, not moved, as the request below may still need it.
  DraftChange change = [&](rules::Draft& draft) -> Result<void> {
    if (dns_state_of(draft.document).revision != read_revision) return fail(std::string(dns_changed_text));
    made = QV_TRY(set_draft_dns(draft, wanted));
    return {};
  };
  auto editing = edit_signed_rules(link.client, link.network, std::move(change));
  auto edited = co_await std::move(editing);
  if (!edited) co_return fail(std::move(edited).error());
  if (*edited == Edited::changed) co_return made;
  // The control plane compares the revision itself.
  dns::DnsRequest request = dns::dns_request::Set{read_revision, wanted};
  co_return co_await ask_dns(link, std::move(request));
}

}  // namespace quorvel::mesh::names
