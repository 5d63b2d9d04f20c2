#pragma once
// What the desktop's HTTPS page shows, gathered in one background job: the
// HTTPS switch of the signed rules, the authorities that count and until
// when, whether this computer trusts them, and, for an admin's app, each
// machine's certificate and what the machines serve.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/stream.hpp"
#include "mesh/https/actions.hpp"
#include "mesh/rules/document.hpp"
#include "proto/https_msg.hpp"

namespace quorvel::mesh::https {

// One machine of the list of served web services.
struct ServingRow {
  std::string machine;
  std::vector<std::string> names;
  // What the rules let admins choose for it.
  std::vector<proto::Front> fronts;
  // What the machine says it serves, when it said.
  std::optional<proto::MachineServing> report;
  bool operator==(const ServingRow&) const = default;
};

struct HttpsPage {
  // (owner's name, end of its certificate in Unix ms; 0 when unreadable).
  std::vector<std::pair<std::string, std::uint64_t>> authorities;
  // (machine name, status of its certificate).
  std::vector<std::pair<std::string, std::string>> machines;
  std::vector<ServingRow> serving;
  bool https_on = false;
  // Every authority is in this computer's system store; false without one.
  bool in_system_store = false;
  bool service_unreachable = false;
  bool trusted_here = false;
  // Authorities that this computer was told to trust (https-trusted), that
  // the network no longer has, and that its system store still holds.
  std::size_t removed_still_trusted = 0;
  // The network's domain label, as its rules name it.
  std::string domain_label;
};

// Loads the rules, asks the network service, and for an admin's app with
// HTTPS on lists the certificates (whose failure fails the load) and what
// machines serve (whose failure only empties the reports).
Task<Result<HttpsPage>> load_https_page(const HttpsContext& context);

std::string describe_machine_certificate(const rules::Document& document, const proto::Entry* entry,
                                         std::span<const std::string> names, std::uint64_t now_ms);

std::vector<ServingRow> serving_rows(const rules::Document& document, std::span<const proto::MachineServing> reports,
                                     std::uint64_t now_ms);

// How many of the authorities that this computer was told to trust are not
// among `current` and still sit in the system store. Blocking file work.
std::size_t removed_still_trusted(const std::filesystem::path& state_dir, std::span<const rules::Authority> current,
                                  const std::vector<std::filesystem::path>& anchors);
// What this computer was told to trust after it was asked to trust the
// network's authorities (`on`) or to stop: `current` when on, and those told
// before that the system store still holds. Blocking file work.
std::vector<std::vector<std::uint8_t>> told_to_trust(const std::filesystem::path& state_dir,
                                                     std::span<const rules::Authority> current, bool on,
                                                     const std::vector<std::filesystem::path>& anchors);

// The card's line for one authority: "Authority of {name}, until {YYYY-MM-DD}".
std::string authority_line(const std::string& name, std::uint64_t until_ms);
inline constexpr std::string_view no_authority_line =
    "No authority yet: the next admin\u2019s app that runs makes one.";

}  // namespace quorvel::mesh::https
