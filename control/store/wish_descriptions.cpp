/*
 * Turns typed changes into phrases for people to read. A wish goes through describe once per
 * change, with device ids replaced by names through device_label, and wish_summary joins the
 * phrases and cuts the result to length. The four functions on rules and approvals share one set
 * difference, lines_for_missing; an added list and its removed counterpart differ in which version
 * is passed first and in the wording. They append to the caller's `lines`, so several can fill one
 * list.
 */
#include "control/store/wish_descriptions.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clean_text.hpp"
#include "control/store/detail.hpp"
#include "control/store/devices.hpp"

namespace quorvel::store {

namespace {

namespace wc = proto::wish_change;

std::string_view role_word(proto::Role role) { return role == proto::Role::Admin ? "admin" : "member"; }
std::string_view on_off(bool on) { return on ? "on" : "off"; }

std::string_view names_kind_word(proto::NamesKind kind) {
  switch (kind) {
    case proto::NamesKind::Server: return "name server";
    case proto::NamesKind::Search: return "search domain";
    case proto::NamesKind::Record: return "record";
    case proto::NamesKind::List: return "block list";
    case proto::NamesKind::Allowed: return "allowed name";
  }
  return "";
}

std::string describe(const proto::WishChange& change, std::span<const proto::Device> devices) {
  return std::visit(
      [&](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, wc::AddRule>) {
          // Ports take the place of `allow` in the phrase: with ports it ends in "ports 22",
          // without them in the text of `allow`.
          if (!c.ports.empty()) return fmt::format("add rule {} -> {} ports {}", c.from, c.to, c.ports);
          return fmt::format("add rule {} -> {} {}", c.from, c.to, c.allow);
        } else if constexpr (std::is_same_v<T, wc::RemoveRule>) {
          return fmt::format("remove rule {}", c.id);
        } else if constexpr (std::is_same_v<T, wc::Tags>) {
          std::string out = fmt::format("tags of {}:", device_label(devices, c.device));
          for (const auto& tag : c.add) out += " +" + tag;
          for (const auto& tag : c.remove) out += " -" + tag;
          return out;
        } else if constexpr (std::is_same_v<T, wc::SetRole>) {
          return fmt::format("{} becomes {}", c.email, role_word(c.role));
        } else if constexpr (std::is_same_v<T, wc::RemovePerson>) {
          return fmt::format("remove {}", c.email);
        } else if constexpr (std::is_same_v<T, wc::RemoveDevice>) {
          return fmt::format("remove {}", device_label(devices, c.device));
        } else if constexpr (std::is_same_v<T, wc::Names>) {
          const std::string_view op = c.add ? "add" : "remove";
          // With an empty domain there is nothing to write after "for": adding the list "ads"
          // reads "add block list ads", and with the domain "lab" it reads "add block list ads for
          // lab".
          if (c.domain.empty()) return fmt::format("{} {} {}", op, names_kind_word(c.what), c.value);
          // A record's name is in `domain`, what it leads to in `value`.
          if (c.what == proto::NamesKind::Record) return fmt::format("{} record {} -> {}", op, c.domain, c.value);
          return fmt::format("{} {} {} for {}", op, names_kind_word(c.what), c.value, c.domain);
        } else if constexpr (std::is_same_v<T, wc::EncryptNames>) {
          return fmt::format("encrypted names {}", on_off(c.on));
        } else if constexpr (std::is_same_v<T, wc::Settings>) {
          std::vector<std::string> parts;
          // Tests whether the setting is present, not its value: a present false still gives
          // "approving devices off", and an absent setting gives no part.
          if (c.approve_devices) parts.push_back(fmt::format("approving devices {}", on_off(*c.approve_devices)));
          if (c.max_device_age_days)
            parts.push_back(fmt::format("devices unseen for {} days removed", *c.max_device_age_days));
          return fmt::format("settings: {}", fmt::join(parts, ", "));
        } else if constexpr (std::is_same_v<T, wc::Invite>) {
          return fmt::format("invite {} as {} for {} s", c.email, role_word(c.role), c.valid_secs);
        } else if constexpr (std::is_same_v<T, wc::CreateKey>) {
          const std::string who = c.machine ? "a machine" : fmt::format("a device of a {}", role_word(c.role));
          return fmt::format("join key for {}{}, for {} s", who, c.reusable ? ", more than once" : "", c.valid_secs);
        } else if constexpr (std::is_same_v<T, wc::RevokeKey>) {
          return fmt::format("revoke join key {}", c.id);
        } else if constexpr (std::is_same_v<T, wc::Approve>) {
          return fmt::format("approve {}", device_label(devices, c.device));
        } else if constexpr (std::is_same_v<T, wc::Update>) {
          return fmt::format("update {} machines", c.devices.size());
        } else {
          // A kind of change added to the variant without a branch here stops the build instead of
          // being worded as an update channel.
          static_assert(std::is_same_v<T, wc::UpdateChannel>);
          return fmt::format("update channel {}", c.channel == proto::UpdateChannel::Stable ? "stable" : "dev");
        }
      },
      change);
}

// An approval that keeps its number but moves to another subnet counts as a different one, so it
// shows up as one ended and one approved line.
bool same_approval(const mesh::rules::Approval& a, const mesh::rules::Approval& b) {
  return a.id == b.id && a.machine == b.machine && a.subnet == b.subnet;
}

// Searches `second` anew for each item of `first`, so the time grows with the product of both
// sizes. A repeated item of `first` that is missing gets a line each time; an empty `second` gives
// a line for every item.
template <class T, class Same, class Line>
void lines_for_missing(std::span<const T> first, std::span<const T> second, Same same, Line line,
                       std::vector<std::string>& lines) {
  for (const auto& item : first) {
    const bool held = std::any_of(second.begin(), second.end(), [&](const T& other) { return same(item, other); });
    if (!held) lines.push_back(line(item));
  }
}

}  // namespace

std::string device_label(std::span<const proto::Device> devices, const proto::EndpointId& id) {
  for (const auto& d : devices)
    if (d.id == id) return d.name;
  // Four bytes, each padded to two digits: an id starting 0a 1b 2c 3d gives "device 0a1b2c3d". Ids
  // that start alike share such a label.
  return fmt::format("device {:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3]);
}

std::vector<std::string> describe_wish_changes(std::span<const proto::WishChange> changes,
                                               std::span<const proto::Device> devices) {
  std::vector<std::string> out;
  out.reserve(changes.size());
  for (const auto& change : changes) out.push_back(describe(change, devices));
  return out;
}

std::string wish_summary(std::span<const proto::WishChange> changes, std::span<const proto::Device> devices) {
  constexpr std::size_t max_chars = 600;
  constexpr std::size_t kept_chars = 597;
  std::string joined = fmt::format("{}", fmt::join(describe_wish_changes(changes, devices), "; "));
  // Characters, not bytes: a cut never splits one.
  std::size_t chars = 0, cut = joined.size();
  // Steps from the first byte of one UTF-8 character to that of the next, so `i` is a place where
  // the text may be cut.
  for (std::size_t i = 0; i < joined.size(); i += utf8_char_bytes(static_cast<unsigned char>(joined[i]))) {
    // The byte offset of character 598, the first one dropped. With 601 characters the result is
    // 597 and three dots, 600 in all; with 598 to 600 the offset is found but the text goes back
    // whole.
    if (chars == kept_chars) cut = i;
    ++chars;
  }
  if (chars <= max_chars) return joined;
  joined.resize(std::min(cut, joined.size()));
  return joined + "...";
}

StoreResult<std::string> store_wish_summary(LockedStore& store, std::string_view network,
                                            std::span<const proto::WishChange> changes) {
  // Names come from the device list as it is now: a wish that removes a device names it only while
  // the list still holds it, and shows the id's first bytes afterwards.
  const auto devices = QV_STORE_TRY(store_list_devices(store, network));
  return wish_summary(changes, devices);
}

void describe_added_rules(std::span<const RuleEntry> new_rules, std::span<const RuleEntry> old_rules,
                          std::vector<std::string>& lines) {
  // Number and text are both compared, so rule 4 with a new text gives "added rule #4" here and
  // "removed rule #4" with the old text in the function below.
  lines_for_missing(
      new_rules, old_rules, [](const RuleEntry& a, const RuleEntry& b) { return a == b; },
      [](const RuleEntry& r) { return fmt::format("added rule #{}: {}", r.first, r.second); }, lines);
}

void describe_removed_rules(std::span<const RuleEntry> old_rules, std::span<const RuleEntry> new_rules,
                            std::vector<std::string>& lines) {
  lines_for_missing(
      old_rules, new_rules, [](const RuleEntry& a, const RuleEntry& b) { return a == b; },
      [](const RuleEntry& r) { return fmt::format("removed rule #{}: {}", r.first, r.second); }, lines);
}

void describe_new_approvals(std::span<const mesh::rules::Approval> new_approvals,
                            std::span<const mesh::rules::Approval> old_approvals, const MachineName& machine_name,
                            std::vector<std::string>& lines) {
  lines_for_missing(
      new_approvals, old_approvals, same_approval,
      [&](const mesh::rules::Approval& a) {
        return fmt::format("approved {} behind {} (#{})", a.subnet.to_string(), machine_name(a.machine), a.id);
      },
      lines);
}

void describe_ended_approvals(std::span<const mesh::rules::Approval> old_approvals,
                              std::span<const mesh::rules::Approval> new_approvals, const MachineName& machine_name,
                              std::vector<std::string>& lines) {
  // The old approvals come first here, so what is left over is what the new version no longer
  // holds.
  lines_for_missing(
      old_approvals, new_approvals, same_approval,
      [&](const mesh::rules::Approval& a) {
        return fmt::format("ended the approval of {} behind {} (#{})", a.subnet.to_string(),
                           machine_name(a.machine), a.id);
      },
      lines);
}

}  // namespace quorvel::store
