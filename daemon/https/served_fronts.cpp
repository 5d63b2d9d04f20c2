/*
 * Decides which fronts this machine serves and tells its administrator the outcome. The fronts
 * chosen locally and those chosen by admins are merged into a list to serve and a report that
 * gives a reason for each refusal. The report is kept as serving.json in the HTTPS folder, from
 * which the description for the administrator is later made. That file is the link between the two
 * halves, so a description shows the state of the last write.
 */
#include "daemon/https/served_fronts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "base/overload.hpp"
#include "base/private_file.hpp"
#include "daemon/front_choice.hpp"
#include "daemon/https/machine_certificate.hpp"
#include "daemon/state_files.hpp"

namespace quorvel::daemon::https {
namespace fs = std::filesystem;
namespace ft = mesh::rules::front_target;
using Json = nlohmann::ordered_json;

namespace {

// For IPv4 the whole 127 block counts; for IPv6 just ::1, fifteen zero bytes and a one.
bool is_loopback(const proto::IpAddr& ip) {
  if (ip.is_v4()) return ip.v4_octets()[0] == 127;
  const auto& o = ip.v6_octets();
  return std::all_of(o.begin(), o.begin() + 15, [](std::uint8_t b) { return b == 0; }) && o[15] == 1;
}

// Writes an explicit null, so the key is present in the file even without a problem.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Limits where a front chosen by admins may lead. A port on the machine always passes and a target
// given by name never does; an address must be loopback or lie in a network behind the machine.
bool front_target_allowed(const mesh::rules::Document& rules, const proto::Bytes32& me,
                          std::span<const proto::Subnet> offers, const mesh::rules::FrontTarget& target) {
  return std::visit(Overload{
                        [](const ft::Port&) { return true; },
                        [&](const ft::Address& a) {
                          if (is_loopback(a.at.ip)) return true;
                          for (const auto& approval : rules.subnets.approved) {
                            // The approval must be for this very machine and contain the address.
                            if (approval.machine != me || !approval.subnet.contains(a.at.ip)) continue;
                            const auto same = [&](const proto::Subnet& offer) {
                              return offer.address == approval.subnet.address && offer.length == approval.subnet.length;
                            };
                            // Approval alone is not enough: the machine must still offer the same
                            // subnet, equal in address and length. With a /16 approved and just a
                            // /24 inside it offered, an address in both is refused.
                            if (std::any_of(offers.begin(), offers.end(), same)) return true;
                          }
                          return false;
                        },
                        [](const ft::Name&) { return false; },
                    },
                    target);
}

// Each front ends up in the report, and those without a problem also in the served list. The
// checks form one chain, so a front is reported with the first reason that applies.
MergedFronts merge_fronts(std::span<const proto::Front> local, std::span<const proto::Front> admins_fronts,
                          bool admins, std::span<const std::string> names, const mesh::rules::Document& rules,
                          const proto::Bytes32& me, std::span<const proto::Subnet> offers) {
  MergedFronts out;
  const auto consider = [&](const proto::Front& front, bool by_admins) {
    std::optional<std::string> problem;
    auto target = mesh::rules::check_front(front);
    if (!target) {
      problem = target.error().text();
    } else if (std::any_of(out.served.begin(), out.served.end(),
                           [&](const ServedFront& s) { return s.name == front.name; })) {
      // The name is compared with fronts already accepted, so a refused front does not block its
      // name for a later one. Two fronts without a name count as equal, and the second is refused.
      problem = "the machine's administrator serves something else under this name";
    } else if (by_admins && !admins) {
      // Comes after the name check: a front whose name is taken is reported as such, since
      // switching admins on would not help it.
      problem = "waits for the machine's administrator: `quorveld https admins on`";
    } else if (by_admins && !front_target_allowed(rules, me, offers, *target)) {
      // Applied to admins' fronts alone; the machine's own administrator may choose any target
      // that check_front accepts.
      problem = "admins may choose a port on the machine, or an address in a network behind it that it offers and an "
                "admin approved";
    } else if (front.name && std::find(names.begin(), names.end(), *front.name) == names.end()) {
      // A front without a name skips this check.
      problem = fmt::format("{0} is not a name of this machine; a record such as `{0} -> <this machine>` makes it one",
                            *front.name);
    } else {
      out.served.push_back(ServedFront{*target, front.name, front.host});
    }
    out.report.push_back(proto::Served{front, by_admins, std::move(problem)});
  };
  // Local fronts go first, so that they win when an admin chose the same name.
  for (const auto& front : local) consider(front, false);
  for (const auto& front : admins_fronts) consider(front, true);
  return out;
}

// Writes a second file in the same folder and renames it over the old one, so a reader sees either
// the old record or the new one, never half of it. A failed write leaves the old record in place.
Result<void> write_serving_file(const fs::path& state_dir, const proto::Serving& serving) {
  auto folder = make_https_folder(state_dir);
  if (!folder) return fail(std::move(folder).error());
  Json fronts = Json::array();
  for (const auto& served : serving.fronts) {
    Json entry = Json::object();
    entry["front"] = front_to_json(served.front);
    entry["by_admins"] = served.by_admins;
    entry["problem"] = text_or_null(served.problem);
    fronts.push_back(std::move(entry));
  }
  Json doc = Json::object();
  doc["admins"] = serving.admins;
  doc["fronts"] = std::move(fronts);
  doc["problem"] = text_or_null(serving.problem);
  const fs::path target = *folder / "serving.json", temporary = *folder / "serving.json.new";
  if (auto wrote = write_state_file(temporary, doc.dump(2)); !wrote) return wrote;
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "writing " + target.string()));
  return {};
}

// A missing file and one that does not parse give the same result, and the description then treats
// the record as not there.
std::optional<proto::Serving> read_serving_file(const fs::path& state_dir) {
  auto text = read_state_text(https_folder(state_dir) / "serving.json");
  if (!text) return std::nullopt;
  auto serving = serving_from_json(*text);
  if (!serving) return std::nullopt;
  return std::move(*serving);
}

// The prefix goes directly before "https" in the suggested commands, so a non-empty one must end
// with a space. The text itself fails when the local serve file cannot be read; a missing record
// is no error.
Result<std::string> describe_https_serving(const fs::path& state_dir, std::string_view prefix) {
  const bool admins = admins_choose(state_dir);
  auto local = read_serve_file(state_dir);
  if (!local) return fail(std::move(local).error());
  const auto record = read_serving_file(state_dir);
  std::string out;
  // Without a record, or with one that has neither fronts nor a problem, the local choices are
  // listed as not yet in effect.
  if (!record || (record->fronts.empty() && !record->problem)) {
    for (const auto& front : *local) out += fmt::format("serves {} (once the agent runs)\n", describe_front(front));
  } else {
    // From here on the record counts and not the local file, so a local choice made since the last
    // write does not show yet.
    for (const auto& served : record->fronts) {
      const std::string suffix = served.by_admins ? ", chosen by an admin" : "";
      if (served.problem) {
        out += fmt::format("serves {}{}: {}\n", describe_front(served.front), suffix, *served.problem);
      } else {
        out += fmt::format("serves {}{} on port 443\n", describe_front(served.front), suffix);
      }
    }
    // The problem of the whole front, which can stand beside fronts that have none of their own.
    if (record->problem) out += fmt::format("nothing answers over HTTPS: {}\n", *record->problem);
  }
  // Depends on the local choices alone, so the hint also appears when just admins' fronts are
  // served.
  if (local->empty()) out += fmt::format("to serve a web app here over HTTPS: `quorveld {}https serve 3100`\n", prefix);
  out += admins ? fmt::format("admins may choose what this machine serves (`quorveld {}https admins off`)\n", prefix)
                : fmt::format("only this machine's administrator chooses what it serves (`quorveld {}https admins on` "
                              "lets admins)\n",
                              prefix);
  return out;
}

}  // namespace quorvel::daemon::https
