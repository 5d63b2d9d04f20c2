#include "mesh/https/page.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/runtime.hpp"
#include "mesh/https/authority.hpp"
#include "mesh/https/authority_check.hpp"
#include "mesh/https/certificates.hpp"
#include "mesh/https/https_client.hpp"
#include "mesh/https/names.hpp"
#include "mesh/https/trusted.hpp"
#include "mesh/rules/keeper.hpp"
#include "proto/address.hpp"
#include "proto/text_forms.hpp"

namespace quorvel::mesh::https {

namespace {

constexpr std::size_t date_chars = 10;

std::string date_of(std::uint64_t ms) { return proto::format_utc_ms(ms).substr(0, date_chars); }

}  // namespace

std::size_t removed_still_trusted(const std::filesystem::path& state_dir, std::span<const rules::Authority> current,
                                  const std::vector<std::filesystem::path>& anchors) {
  std::size_t count = 0;
  for (const auto& der : read_https_trusted(state_dir)) {
    const bool kept = std::any_of(current.begin(), current.end(), [&](const rules::Authority& a) { return a.cert == der; });
    if (!kept && authority_in_system_store(der, anchors)) ++count;
  }
  return count;
}

TrustedList told_to_trust(const std::filesystem::path& state_dir, std::span<const rules::Authority> current, bool on,
                          const std::vector<std::filesystem::path>& anchors) {
  TrustedList list;
  if (on)
    for (const auto& a : current) list.push_back(a.cert);
  for (auto& der : read_https_trusted(state_dir))
    if (std::find(list.begin(), list.end(), der) == list.end() && authority_in_system_store(der, anchors))
      list.push_back(std::move(der));
  return list;
}

std::string authority_line(const std::string& name, std::uint64_t until_ms) {
  return fmt::format("Authority of {}, until {}", name, date_of(until_ms));
}

std::string describe_machine_certificate(const rules::Document& document, const proto::Entry* entry,
                                         std::span<const std::string> names, std::uint64_t now_ms) {
  if (entry && entry->ask) return fmt::format("asked for {}; the next admin's app signs it", fmt::join(names, ", "));
  if (entry) {
    const auto authorities = valid_authorities(document);
    for (const auto& cert : entry->certs) {
      auto facts = certificate_names(cert);
      if (!facts || facts->not_after_ms <= now_ms) continue;
      for (const auto& a : authorities)
        if (issued_by(cert, a.cert))
          return fmt::format("{} until {}", fmt::join(facts->names, ", "), date_of(facts->not_after_ms));
    }
  }
  return "no certificate yet (the machine may be offline, or need a newer Quorvel)";
}

std::vector<ServingRow> serving_rows(const rules::Document& document, std::span<const proto::MachineServing> reports,
                                     std::uint64_t now_ms) {
  std::vector<ServingRow> rows;
  for (const auto& m : document.devices) {
    if (m.place != proto::Place::Machine) continue;
    ServingRow row;
    row.machine = m.name;
    row.names = machine_certificate_names(document, m.id, now_ms);
    for (const auto& c : document.fronts)
      if (c.machine == m.id) row.fronts.push_back(proto::Front{c.front.name, c.front.to, c.front.host});
    for (const auto& r : reports)
      if (r.machine == m.id) {
        row.report = r;
        break;
      }
    rows.push_back(std::move(row));
  }
  return rows;
}

Task<Result<HttpsPage>> load_https_page(const HttpsContext& context) {
  auto keeper = rules::shared_keeper(context.client.endpoint->id(), context.network, std::nullopt);
  auto loaded = co_await load_rules(context.client, *keeper);
  if (!loaded) co_return fail(std::move(loaded).error());
  if (std::holds_alternative<NotSigned>(*loaded)) co_return fail(std::string(needs_signed_rules));
  const auto held = std::get<std::shared_ptr<const rules::CheckedRules>>(std::move(*loaded));
  const rules::Document& document = held->document;

  HttpsPage page;
  page.https_on = document.https.on;
  page.domain_label = document.dns.domain.value_or(proto::label_from_name(document.name));
  const auto authorities = valid_authorities(document);
  for (const auto& a : authorities) {
    auto facts = certificate_names(a.cert);
    page.authorities.emplace_back(device_name(document, a.by), facts ? facts->not_after_ms : 0);
  }
  if (!authorities.empty()) {
    auto look = [&authorities, &context] {
      for (const auto& a : authorities)
        if (!authority_in_system_store(a.cert, context.anchors)) return false;
      return true;
    };
    try {
      page.in_system_store = co_await run_blocking(look);
    } catch (const std::exception&) {
      page.in_system_store = false;
    }
  }
  {
    auto count = [&authorities, &context] {
      return removed_still_trusted(context.state_dir, authorities, context.anchors);
    };
    try {
      page.removed_still_trusted = co_await run_blocking(count);
    } catch (const std::exception&) {
      page.removed_still_trusted = 0;
    }
  }

  page.service_unreachable = true;
  if (context.trust_here) {
    auto asked = co_await context.trust_here(std::optional<bool>());
    if (asked && *asked) {
      page.service_unreachable = false;
      page.trusted_here = **asked;
    }
  }

  if (page.https_on && is_admin_app(document, context.client.endpoint->id())) {
    auto entries = co_await list_certificates(context.client);
    if (!entries) co_return fail(std::move(entries).error());
    const std::uint64_t now_ms = rules::unix_now_ms();
    for (const auto& m : document.devices) {
      if (m.place != proto::Place::Machine) continue;
      const proto::Entry* entry = nullptr;
      for (const auto& e : *entries)
        if (e.machine == m.id) {
          entry = &e;
          break;
        }
      const auto names = machine_certificate_names(document, m.id, now_ms);
      page.machines.emplace_back(m.name, describe_machine_certificate(document, entry, names, now_ms));
    }
    proto::HttpsRequest all = proto::https_request::AllServing{};
    auto answer = co_await ask_https(context.client, std::move(all));
    std::vector<proto::MachineServing> reports;
    if (answer)
      if (auto* serving = std::get_if<proto::https_answer::Serving>(&*answer)) reports = std::move(serving->machines);
    page.serving = serving_rows(document, reports, rules::unix_now_ms());
  }
  co_return page;
}

}  // namespace quorvel::mesh::https
