/*
 * Applies the changes of a wish one after another to a single draft, so that a later change builds
 * on the earlier ones, and then compares the rules before and after. The comparison runs only when
 * no change failed. It works out the access of every ordered pair of devices from either version,
 * both at the same moment, so that a difference comes from the changes and not from passing time.
 * The differences become notes on the items, and whether the view stands out is decided last, from
 * the finished items.
 */
#include "web/wish_view.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mesh/rules/selectors.hpp"
#include "proto/address.hpp"

namespace quorvel::web {

namespace rules = mesh::rules;

namespace {

// Keeps a document with the directory of the same version, so that a person is looked up where the
// device was found. Holds only references: both must outlive it.
struct Version {
  const rules::Document& document;
  const rules::Directory& directory;
};

// Empty when this version does not have the device, which is normal for one that the wish adds or
// removes.
std::optional<proto::Device> device_in(const rules::Document& document, const proto::EndpointId& id,
                                       std::uint64_t time_ms) {
  const rules::Member* m = rules::find_member(document, id);
  if (!m) return std::nullopt;
  return rules::device_from_rules(document, *m, time_ms);
}

// Adds up what all matching rules give: if one rule allows exec and another read, the result holds
// both bits. A pair that cannot reach skips the rules and ends with no bits and the text for no
// ports.
Access access_between(const rules::Document& document, const proto::Device& a, const proto::Device& b) {
  Access out;
  std::vector<proto::PortRange> ranges;
  const bool reaches = a.kind == proto::DeviceKind::Client && a.status != proto::DeviceStatus::Expired &&
                       b.kind == proto::DeviceKind::Agent;
  if (reaches) {
    for (const proto::Rule& r : document.access)
      if (selector_matches(r.spec.from, a) && selector_matches(r.spec.to, b)) out.permissions |= r.spec.allow.bits;
    for (const proto::PortRule& r : document.ports)
      if (selector_matches(r.spec.from, a) && selector_matches(r.spec.to, b))
        ranges.insert(ranges.end(), r.spec.ports.ranges.begin(), r.spec.ports.ranges.end());
  }
  // Bits outside the known permissions are dropped, so they can neither appear in a line nor count
  // as a difference.
  out.permissions &= proto::Permissions::all;
  // Access compares ports as text, so the ranges are normalized before they are formatted.
  out.ports = proto::format_ports(proto::Ports{proto::normalize_port_ranges(std::move(ranges))});
  return out;
}

// Numbers of the access rules that allow exec or shell on every machine.
std::set<std::uint64_t> shell_everywhere(const rules::Document& document, std::uint64_t time_ms) {
  std::vector<proto::Device> machines;
  for (const rules::Member& m : document.devices)
    if (m.place == proto::Place::Machine) machines.push_back(rules::device_from_rules(document, m, time_ms));
  std::set<std::uint64_t> out;
  for (const proto::Rule& r : document.access) {
    // One of the two bits is enough. Who the rule is for plays no part here.
    if ((r.spec.allow.bits & (proto::Permissions::exec | proto::Permissions::shell)) == 0) continue;
    const auto& to = r.spec.to;
    // A rule for any device counts even when there are no machines yet. One that names a single
    // device never counts, even if that is the only machine. Other selectors must match every
    // machine, and the test for an empty list is needed because all_of is true for nothing.
    bool every = std::holds_alternative<proto::selector::Any>(to);
    if (!every && !std::holds_alternative<proto::selector::Device>(to) && !machines.empty())
      every = std::all_of(machines.begin(), machines.end(),
                          [&](const proto::Device& d) { return selector_matches(to, d); });
    if (every) out.insert(r.id);
  }
  return out;
}

std::string device_words(const Version& version, const rules::Member& member, std::uint64_t time_ms) {
  const proto::Device d = rules::device_from_rules(version.document, member, time_ms);
  const std::string name = plain_text(member.name, plain_name_chars);
  if (!d.user) return name;
  return fmt::format("{} of {}", name,
                     plain_text(rules::resolve_person_ref(version.directory.people, *d.user), plain_name_chars));
}

std::string ports_words(const std::string& ports) { return ports == "none" ? "no ports" : "ports " + ports; }

// The two accesses must differ, otherwise the sentence has no middle part. Device `a` is the one
// that reaches, so only its label names the person.
std::string access_line(const Version& before, const Version& after, const proto::EndpointId& a,
                        const proto::EndpointId& b, const Access& old_access, const Access& new_access,
                        std::uint64_t time_ms) {
  auto label = [&](const proto::EndpointId& id, bool with_person) {
    // The later version is preferred, so a device that stays is shown as it will be; the earlier
    // one serves devices that the wish removes. The lookup below is dereferenced unchecked, so the
    // id must come from one of the two documents.
    const Version& v = rules::find_member(after.document, id) ? after : before;
    const rules::Member& m = *rules::find_member(v.document, id);
    return with_person ? device_words(v, m, time_ms) : plain_text(m.name, plain_name_chars);
  };
  std::vector<std::string> parts;
  // With old bits 011 and new bits 110, gets is 100 and loses is 001; the shared bit 010 is not
  // mentioned.
  const std::uint8_t gets = new_access.permissions & ~old_access.permissions;
  const std::uint8_t loses = old_access.permissions & ~new_access.permissions;
  if (gets) parts.push_back("gets " + permission_words(gets));
  if (loses) parts.push_back("loses " + permission_words(loses));
  if (new_access.ports != old_access.ports)
    parts.push_back(
        fmt::format("may reach {} instead of {}", ports_words(new_access.ports), ports_words(old_access.ports)));
  return fmt::format("{} {} on {}.", label(a, true), fmt::join(parts, " and "), label(b, false));
}

// For these kinds the reader expects an effect on access, so its absence is said aloud. With other
// kinds nothing is said.
bool changes_access(const proto::WishChange& change) {
  return std::holds_alternative<proto::wish_change::AddRule>(change) ||
         std::holds_alternative<proto::wish_change::RemoveRule>(change) ||
         std::holds_alternative<proto::wish_change::Tags>(change) ||
         std::holds_alternative<proto::wish_change::RemoveDevice>(change);
}

}  // namespace

Access device_access(const rules::Document& document, const proto::EndpointId& from, const proto::EndpointId& to,
                     std::uint64_t time_ms) {
  auto a = device_in(document, from, time_ms);
  auto b = device_in(document, to, time_ms);
  // Must equal what access_between gives for an unreachable pair, as must the same value in
  // describe_wish. Another text for no ports would make a device without access look changed when
  // it is added or removed.
  if (!a || !b) return Access{0, "none"};
  return access_between(document, *a, *b);
}

WishDescription describe_wish(const WishContext& context, std::span<const proto::WishChange> changes,
                              std::span<const proto::Bytes32> keys) {
  WishDescription out{{}, context.base, {}};
  WishView& view = out.view;
  bool failed = false;
  const std::size_t count = std::min(changes.size(), keys.size());
  for (std::size_t i = 0; i < count; ++i) {
    // describe_change works on the draft directly and may fail partway, so a copy is kept to go
    // back to. The loop then goes on, and the remaining changes still get their items.
    rules::Draft kept = out.draft;
    auto described = describe_change(context, out.draft, changes[i], keys[i]);
    if (!described) {
      out.draft = std::move(kept);
      failed = true;
      const std::string sentence = wish_sentence(plain_text(described.error().text(), plain_error_chars));
      if (!view.error) view.error = sentence;
      view.items.push_back({sentence, {}, std::nullopt, false});
      continue;
    }
    // Copies the fields, because the whole ChangeView is moved into out.changes below.
    view.items.push_back({described->title, described->lines, described->code, described->stands_out});
    if (described->waiting) view.waiting.push_back(*described->waiting);
    out.changes.push_back(std::move(*described));
  }

  // After a failure the draft lacks at least one change, and a comparison would describe a
  // different wish.
  if (!failed) {
    const std::uint64_t time_ms = context.base.time_ms;
    const Version before{context.base.document, context.base.directory};
    const Version after{out.draft.document, out.draft.directory};
    std::vector<proto::EndpointId> ids;
    for (const auto& m : before.document.devices) ids.push_back(m.id);
    for (const auto& m : after.document.devices) ids.push_back(m.id);
    // A device present in both versions was collected twice. Sorting brings the copies together
    // for unique and also makes the order of the lines independent of the documents' order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    // Each version's records once: the pairs below visit every id twice over.
    auto records = [&](const rules::Document& document) {
      std::vector<std::optional<proto::Device>> out;
      for (const auto& id : ids) out.push_back(device_in(document, id, time_ms));
      return out;
    };
    const auto old_devices = records(before.document);
    const auto new_devices = records(after.document);
    auto access_of = [](const rules::Document& document, const std::optional<proto::Device>& a,
                        const std::optional<proto::Device>& b) {
      return a && b ? access_between(document, *a, *b) : Access{0, "none"};
    };

    std::vector<std::string> access_lines;
    std::size_t more = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Both (a, b) and (b, a) are visited, since access has a direction. A device paired with
      // itself never reaches, as it cannot be Client and Agent at once.
      for (std::size_t j = 0; j < ids.size(); ++j) {
        const auto& a = ids[i];
        const auto& b = ids[j];
        const Access old_access = access_of(before.document, old_devices[i], old_devices[j]);
        const Access new_access = access_of(after.document, new_devices[i], new_devices[j]);
        if (old_access == new_access) continue;
        // Differences past the limit are only counted: 11 of them give 8 lines and "And 3 more."
        if (access_lines.size() < max_access_lines)
          access_lines.push_back(access_line(before, after, a, b, old_access, new_access, time_ms));
        else
          ++more;
      }
    }
    if (more != 0) access_lines.push_back(fmt::format("And {} more.", more));

    const auto shell_before = shell_everywhere(before.document, time_ms);
    const auto shell_after = shell_everywhere(after.document, time_ms);
    // Compares rule numbers, so an old rule counts too if it covers every machine only now, for
    // example after a change of tags.
    const bool shell_anywhere = std::any_of(shell_after.begin(), shell_after.end(),
                                            [&](std::uint64_t n) { return !shell_before.count(n); });

    std::vector<std::string> notes;
    if (shell_anywhere) notes.emplace_back("A shell or commands are then allowed on every machine.");
    if (!access_lines.empty())
      notes.insert(notes.end(), access_lines.begin(), access_lines.end());
    else if (std::any_of(changes.begin(), changes.end(), changes_access))
      notes.emplace_back("Nobody gets or loses access with it.");

    // A lone item takes the notes itself; with several, no single one is their cause, so they get
    // an item of their own.
    if (view.items.size() == 1) {
      auto& item = view.items.front();
      item.lines.insert(item.lines.end(), notes.begin(), notes.end());
      if (shell_anywhere) item.stands_out = true;
    } else if (!notes.empty()) {
      view.items.push_back({"All of these changes together", std::move(notes), std::nullopt, shell_anywhere});
    }
  }

  // Has to follow the notes, which can make an item stand out. The test below counts changes, not
  // items, because the joint item is not a change, yet it can set the error too.
  view.stands_out = std::any_of(view.items.begin(), view.items.end(), [](const WishItem& i) { return i.stands_out; });
  if (view.stands_out && changes.size() > 1 && !view.error)
    view.error = "A change that stands out has to be asked for on its own. Ask for it on its own on the website.";
  return out;
}

WishView describe_wish_for_asking(const WishContext& context, std::span<const proto::WishChange> changes) {
  std::vector<proto::Bytes32> keys(changes.size());
  // Gives 1 for j = 0, 255 for j = 254 and 1 again for j = 255, so keys repeat only after 255
  // changes.
  for (std::size_t j = 0; j < keys.size(); ++j) keys[j].fill(static_cast<std::uint8_t>(j % 255 + 1));
  return describe_wish(context, changes, keys).view;
}

}  // namespace quorvel::web
