/*
 * Applies one wished change to a draft of the network's rules and words it for the person who is
 * asked to agree. Two states are kept apart: the context holds the network as it was when the
 * context was made and supplies labels, roles and notes, while the draft takes the edits and may
 * already carry earlier ones. A dispatcher picks the handler for the kind of change; each handler
 * checks the wish, edits the draft through the rules library and fills a view with a title, notes,
 * the text for afterwards and a flag for changes that deserve attention. The remaining functions
 * build the context and word rules, settings and durations.
 */
#include "web/change_view.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crypto/encoding.hpp"
#include "mesh/names/dns_client.hpp"
#include "mesh/rules/device_edits.hpp"
#include "mesh/rules/draft_edits.hpp"
#include "mesh/rules/people_and_keys.hpp"
#include "mesh/rules/selectors.hpp"
#include "mesh/rules/text.hpp"
#include "proto/address.hpp"
#include "web/wished_rules.hpp"

namespace quorvel::web {

namespace rules = mesh::rules;
namespace wc = proto::wish_change;

namespace {

constexpr std::uint64_t secs_per_day = 86'400;
constexpr std::size_t max_plain_address_bytes = 253;

// Used on names, tags and addresses before they enter a sentence. approve also compares the result
// with its input, to tell whether a name can be shown unaltered.
std::string plain(std::string_view text) { return plain_text(text, plain_name_chars); }

std::string_view role_words(proto::Role role) { return role == proto::Role::Admin ? "an admin" : "a member"; }

std::string not_here(const proto::EndpointId& id) {
  return fmt::format("the device with the code {} is not in this network, as far as this device knows",
                     device_code(id));
}

// None when the document gives the number no role, even if the directory knows the person;
// make_wish_context turns that into a member.
std::optional<proto::Role> person_role(const rules::Document& document, std::uint32_t number) {
  for (const rules::Person& p : document.people)
    if (p.number == number) return p.role;
  return std::nullopt;
}

const DeviceEntry* entry_of(const WishContext& context, const proto::EndpointId& id) {
  for (const DeviceEntry& e : context.devices)
    if (e.id == id) return &e;
  return nullptr;
}

// The member's name in the draft as it is now, for the edits that find
// devices by name.
Result<std::string> draft_name(const rules::Draft& draft, const proto::EndpointId& id) {
  // Can fail although find_device succeeded, namely when an earlier edit of this draft already
  // took the device out.
  const rules::Member* m = rules::find_member(draft.document, id);
  if (!m) return fail(not_here(id));
  return m->name;
}

// A test of length and characters: an @ must be there, and apart from it only ASCII letters,
// digits, dot, hyphen, underscore and plus pass. An empty text fails for want of the @.
bool is_plain_address(std::string_view email) {
  if (email.size() > max_plain_address_bytes || email.find('@') == std::string_view::npos) return false;
  return std::all_of(email.begin(), email.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '+' || c == '@';
  });
}

bool has_non_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and never
  // reach 0x80. In UTF-8 every byte of a non-ASCII letter is at least 0x80, so looking at single
  // bytes is enough.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// One tag gives "the tag web", two give "the tags web, db". An empty list would leave a bare "the
// tags ", so the caller leaves out empty lists.
std::string tag_list(std::span<const std::string> tags) {
  std::vector<std::string> shown;
  for (const auto& t : tags) shown.push_back(plain(t));
  return fmt::format("{} {}", tags.size() == 1 ? "the tag" : "the tags", fmt::join(shown, ", "));
}

// The label starts a title that goes on after it, so its closing dots have to go.
std::string sentence_stem(std::string_view text) {
  std::string s = wish_sentence(text);
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The wish is parsed into either an access rule or a port rule, and the title is worded from the
// parsed rule, not from the wish's own text. The number exists only once the draft has taken the
// rule in, which is why it appears in the text for afterwards.
Result<ChangeView> add_rule(const WishContext&, rules::Draft& draft, const wc::AddRule& c) {
  auto wished = rule_from_wish(c.from, c.to, c.allow, c.ports);
  if (!wished) return fail(std::move(wished).error());
  ChangeView v;
  std::uint64_t number = 0;
  if (auto* access = std::get_if<proto::RuleSpec>(&*wished)) {
    auto added = rules::add_rule_draft(draft, access->from, access->to, access->allow);
    if (!added) return fail(std::move(added).error());
    number = added->id;
    v.title = fmt::format("New rule: {}", access_rule_text(*access, draft.directory.people));
  } else {
    // std::get throws on any other alternative, so a further kind of rule needs a branch of its
    // own before this one.
    auto& ports = std::get<proto::PortRuleSpec>(*wished);
    auto added = rules::add_port_rule_draft(draft, ports.ports, ports.from, ports.to);
    if (!added) return fail(std::move(added).error());
    number = added->id;
    v.title = fmt::format("New rule: {}", port_rule_text(ports, draft.directory.people));
  }
  v.done = fmt::format("Rule {} works now.", number);
  return v;
}

// A rule is named by its number alone, so the three lists are searched in turn: access, ports,
// machines. The first hit is removed and the others are not looked at.
Result<ChangeView> remove_rule(const WishContext&, rules::Draft& draft, const wc::RemoveRule& c) {
  const auto& people = draft.directory.people;
  std::string removed;
  auto& access = draft.document.access;
  auto& ports = draft.document.ports;
  if (auto it = std::find_if(access.begin(), access.end(), [&](const proto::Rule& r) { return r.id == c.id; });
      it != access.end()) {
    // Worded before the erase, which invalidates the iterator.
    removed = access_rule_text(it->spec, people);
    access.erase(it);
  } else if (auto pt = std::find_if(ports.begin(), ports.end(), [&](const proto::PortRule& r) { return r.id == c.id; });
             pt != ports.end()) {
    removed = port_rule_text(pt->spec, people);
    ports.erase(pt);
  } else if (auto machine = remove_machine_rule(draft, c.id)) {
    removed = machine_rule_text(machine->spec, people);
  } else {
    // Replaces the error text of remove_machine_rule, since by now the number was missing from all
    // three lists.
    return fail(fmt::format("there is no rule {}", c.id));
  }
  ChangeView v;
  v.title = fmt::format("Remove rule {}: {}", c.id, removed);
  v.done = fmt::format("Rule {} was removed.", c.id);
  return v;
}

// The label comes from the context, but the edit finds its device by name, so the name is read
// from the draft as it stands now. Adding web and removing db gives a title ending in "gets the
// tag web and loses the tag db".
Result<ChangeView> tags(const WishContext& context, rules::Draft& draft, const wc::Tags& c) {
  auto record = find_device(context, c.device);
  if (!record) return fail(std::move(record).error());
  const DeviceEntry* entry = entry_of(context, c.device);
  const DeviceLabel label = device_label(*entry, context.devices);
  std::vector<std::string> parts;
  if (!c.add.empty()) parts.push_back("gets " + tag_list(c.add));
  if (!c.remove.empty()) parts.push_back("loses " + tag_list(c.remove));
  // Refused before the draft is touched.
  if (parts.empty()) return fail("there are no tags to change");
  auto name = draft_name(draft, c.device);
  if (!name) return fail(std::move(name).error());
  auto tagged = rules::draft_set_tags(draft, *name, c.add, c.remove);
  if (!tagged) return fail(std::move(tagged).error());
  ChangeView v;
  v.title = fmt::format("{} {}", sentence_stem(label.label), fmt::join(parts, " and "));
  v.lines = label.notes;
  std::vector<std::string> now;
  // These are the tags the edit reports back, so they include tags that the wish did not mention.
  for (const auto& t : tagged->tags) now.push_back(plain(t));
  v.done = fmt::format("{} has {} now.", plain(record->name),
                       now.empty() ? std::string("no tags") : fmt::format("{}", fmt::join(now, ", ")));
  return v;
}

// The address found in the context is passed on instead of the wish's spelling. The edit runs even
// if the role stays the same, so its own refusals still apply.
Result<ChangeView> set_role(const WishContext& context, rules::Draft& draft, const wc::SetRole& c) {
  auto person = person_by_email(context, c.email);
  if (!person) return fail(std::move(person).error());
  auto after = rules::set_role_draft(draft, person->email, c.role);
  if (!after) return fail(std::move(after).error());
  ChangeView v;
  // Compares with the role in the context, the one from before this draft's edits. Only a real
  // change of role stands out, in either direction.
  if (person->role == c.role) {
    v.title = fmt::format("{} is {} already. Nothing changes", person_label(*person), role_words(c.role));
  } else {
    v.title = c.role == proto::Role::Admin
                  ? fmt::format("{} becomes an admin, with all their devices", person_label(*person))
                  : fmt::format("{} is no admin any more, but a member", person_label(*person));
    v.stands_out = true;
  }
  v.lines = person_address_notes(context.people, person->email);
  v.done = fmt::format("{} is {} now.", plain(person->email), role_words(after->role));
  return v;
}

Result<ChangeView> remove_person(const WishContext& context, rules::Draft& draft, const wc::RemovePerson& c) {
  auto person = person_by_email(context, c.email);
  if (!person) return fail(std::move(person).error());
  auto removed = rules::draft_remove_person(draft, person->email);
  if (!removed) return fail(std::move(removed).error());
  // The person is a result from the context, so the role can still be read after the draft has
  // lost them.
  const bool admin = person->role == proto::Role::Admin;
  std::string with;
  // The title names the devices that leave together with the person, since agreeing removes them
  // too.
  if (!removed->devices.empty()) {
    std::vector<std::string> names;
    for (const auto& n : removed->devices) names.push_back(plain(n));
    with = fmt::format(", with {}", fmt::join(names, ", "));
  }
  ChangeView v;
  v.title = fmt::format("Remove {}{}{}", admin ? "the admin " : "", person_label(*person), with);
  v.lines = person_address_notes(context.people, person->email);
  v.done = fmt::format("{} was removed.", plain(person->email));
  v.stands_out = admin;
  return v;
}

Result<ChangeView> remove_device(const WishContext& context, rules::Draft& draft, const wc::RemoveDevice& c) {
  auto record = find_device(context, c.device);
  if (!record) return fail(std::move(record).error());
  // Compared with the context's self, which is the author of the draft it was made from.
  if (c.device == context.self) return fail("this device cannot remove itself");
  auto name = draft_name(draft, c.device);
  if (!name) return fail(std::move(name).error());
  auto removed = rules::draft_remove_device(draft, *name);
  if (!removed) return fail(std::move(removed).error());
  // Works after the removal because label and entry come from the context, which the edit does not
  // touch.
  const DeviceLabel label = device_label(*entry_of(context, c.device), context.devices);
  // A machine never counts as an admin's device here, whatever role its record carries.
  const bool admin = record->kind == proto::DeviceKind::Client && record->role == proto::Role::Admin;
  ChangeView v;
  v.title = fmt::format("Remove {}{}. It can no longer connect to anything", label.label,
                        admin ? ", an admin's device" : "");
  v.lines = label.notes;
  v.done = fmt::format("{} was removed.", plain(record->name));
  v.stands_out = admin;
  return v;
}

// The change applied to the draft's settings, which are then checked and
// put in as every edit of the names puts them in.
Result<void> change_names(rules::Draft& draft, const mesh::names::DnsChange& change) {
  auto changed = mesh::names::apply_dns_change(draft.document.dns, change);
  if (!changed) return fail(std::move(changed).error());
  auto set = mesh::names::set_draft_dns(draft, std::move(*changed));
  if (!set) return fail(std::move(set).error());
  return {};
}

Result<ChangeView> names(const WishContext&, rules::Draft& draft, const wc::Names& c) {
  // Value and domain lose surrounding space before parsing. The title is then made from the parsed
  // change, so it shows what will be saved and not what was typed.
  auto change = name_change_from_wish(c.what, c.add, rules::trim_space(c.value), rules::trim_space(c.domain));
  if (!change) return fail(std::move(change).error());
  if (auto done = change_names(draft, *change); !done) return fail(std::move(done).error());
  ChangeView v;
  v.title = dns_change_text(*change);
  v.done = "The settings for names were saved.";
  return v;
}

Result<ChangeView> encrypt_names(const WishContext&, rules::Draft& draft, const wc::EncryptNames& c) {
  const mesh::names::DnsChange change = mesh::names::dns_change::Encrypt{c.on};
  if (auto done = change_names(draft, change); !done) return fail(std::move(done).error());
  ChangeView v;
  v.title = dns_change_text(change);
  v.done = "The settings for names were saved.";
  return v;
}

Result<ChangeView> settings(const WishContext&, rules::Draft& draft, const wc::Settings& c) {
  // Guards the multiplication below: UINT64_MAX / 86400 is 213,503,982,334,601 days, and one day
  // more would wrap round to a small age. 30 days become 2,592,000 seconds.
  if (c.max_device_age_days && *c.max_device_age_days > UINT64_MAX / secs_per_day) return fail("that is too long");
  if (!c.approve_devices && !c.max_device_age_days) return fail("there is nothing to change");
  rules::SettingsChange change;
  // A setting that the wish leaves out stays unset in the change and gets no sentence in the
  // title.
  change.approve_devices = c.approve_devices;
  if (c.max_device_age_days) change.max_device_age_secs = *c.max_device_age_days * secs_per_day;
  if (auto applied = rules::apply_settings_change(draft, change); !applied) return fail(std::move(applied).error());
  std::vector<std::string> sentences;
  if (c.approve_devices)
    sentences.emplace_back(*c.approve_devices ? "New devices need a yes from an admin"
                                              : "New devices need no yes from an admin");
  if (c.max_device_age_days) {
    // Zero has a meaning of its own: it turns the removal off instead of removing at once.
    if (*c.max_device_age_days == 0)
      sentences.emplace_back("Devices are never removed for not being seen");
    else
      sentences.push_back(fmt::format("Devices that were not seen for {} days are removed", *c.max_device_age_days));
  }
  ChangeView v;
  // Two sentences are joined by a dot and a space; like the other titles, this one ends without a
  // dot.
  v.title = fmt::format("{}", fmt::join(sentences, ". "));
  v.done = "The settings were saved.";
  return v;
}

Result<ChangeView> invite(const WishContext& context, rules::Draft& draft, const wc::Invite& c,
                          const proto::Bytes32& key) {
  // The person enters the draft before the invitation, with an empty name. If the invitation is
  // then refused, the draft already holds the person.
  if (auto added = rules::add_person_draft(draft, c.email, "", c.role); !added) return fail(std::move(added).error());
  // The closing false makes the invitation good for one use, as the title says; create_key passes
  // the wish's choice in that place.
  rules::InvitationRequest request{std::string(c.email), c.valid_secs, rules::KeyKind::Client, c.role, false};
  auto until = rules::add_invitation_draft(draft, request, key);
  if (!until) return fail(std::move(until).error());
  const std::string email = plain(c.email);
  ChangeView v;
  v.title = fmt::format("Invite {} as {}. The invite works once, {}, and is shown here in the app", email,
                        role_words(c.role), duration_text(c.valid_secs));
  v.lines = person_address_notes(context.people, c.email);
  // The key comes from the caller and goes unchanged into both the draft and the view, so what is
  // shown matches what the draft will accept.
  v.key = WishKey{*until, fmt::format("{} can join with this invite. Send it to them.", email), "", key};
  v.done = fmt::format("{} was invited. The invite is shown in the app.", email);
  v.stands_out = c.role == proto::Role::Admin;
  return v;
}

Result<ChangeView> create_key(const WishContext&, rules::Draft& draft, const wc::CreateKey& c,
                              const proto::Bytes32& key) {
  // A machine's key always carries the member role, so a wish for an admin machine has no effect
  // on the role, and such a key does not stand out below.
  const proto::Role role = c.machine ? proto::Role::Member : c.role;
  // No address is given, so unlike an invite this key names no person.
  rules::InvitationRequest request{std::nullopt, c.valid_secs,
                                   c.machine ? rules::KeyKind::Agent : rules::KeyKind::Client, role, c.reusable};
  auto until = rules::add_invitation_draft(draft, request, key);
  if (!until) return fail(std::move(until).error());
  const std::string subject =
      c.machine ? std::string("a machine") : fmt::format("a device that becomes {}'s", role_words(role));
  ChangeView v;
  v.title = fmt::format("A join key for {}. It works {}, {}, and is shown here in the app", subject,
                        c.reusable ? "more than once" : "once", duration_text(c.valid_secs));
  if (c.machine)
    v.key = WishKey{*until, "Run this on the machine, after installing Quorvel.", "quorveld join ", key};
  else
    v.key = WishKey{*until, "Enter this ticket in the app on the new device.", "", key};
  v.done = "A join key was made. It is shown in the app.";
  v.stands_out = !c.machine && role == proto::Role::Admin;
  return v;
}

Result<ChangeView> revoke_key(const WishContext&, rules::Draft& draft, const wc::RevokeKey& c) {
  // Takes the key out of the draft and hands back its record, the only source for the words below.
  auto taken = rules::draft_take_join_key(draft, c.id);
  if (!taken) return fail(std::move(taken).error());
  std::string subject = "a machine";
  if (taken->kind == proto::DeviceKind::Client)
    subject = taken->user ? fmt::format("a device of {}", plain(*taken->user)) : std::string("a device");
  const std::string maker = taken->created_by ? fmt::format(", made by {}", plain(*taken->created_by)) : "";
  ChangeView v;
  v.title = fmt::format("The join key {} for {}{} stops working", taken->id, subject, maker);
  v.done = "The join key does not work any more.";
  return v;
}

// The name goes into the title as it is, and the person compares the code with the one on the
// device, so an address or name that cannot be shown faithfully is refused here and left to the
// app. Both checks come before the draft is changed.
Result<ChangeView> approve(const WishContext& context, rules::Draft& draft, const wc::Approve& c) {
  const std::string code = device_code(c.device);
  const WaitingDevice* found = nullptr;
  for (const WaitingDevice& w : context.waiting)
    if (w.record.id == c.device) found = &w;
  if (!found) return fail(fmt::format("the device with the code {} does not wait to be let in", code));
  const proto::Waiting& w = found->record;
  if (w.email && !is_plain_address(*w.email))
    return fail(fmt::format(
        "the device with the code {} signed in with an address that is not a plain one; let it in in this app", code));
  if (plain(w.name) != w.name)
    return fail(fmt::format(
        "the device with the code {} has a name that this app cannot show as it is; let it in in this app", code));
  if (auto admitted = rules::draft_admit_device(draft, w); !admitted) return fail(std::move(admitted).error());
  std::string subject;
  switch (w.place) {
    case proto::Place::Machine: subject = "a machine"; break;
    case proto::Place::App: subject = w.email ? fmt::format("a device of {}", plain(*w.email)) : "a device"; break;
    case proto::Place::Service: subject = "a network service"; break;
  }
  // Set when the waiting device belongs to an admin by waiting_is_member, worked out when the
  // context was made. Letting it in gives it an admin's reach, so the title says so and the view
  // stands out.
  const bool admin_device = w.place != proto::Place::Machine && !found->member;
  const std::string os = plain(w.info.os);
  ChangeView v;
  v.title =
      fmt::format("Let in {}, {}{}{}. Compare the code with the one on the device", w.name, subject,
                  os.empty() ? "" : fmt::format(" on {}", os), admin_device ? ", which becomes an admin's device" : "");
  v.lines = device_name_notes(context.devices, w.name, w.id);
  // Tests the text as the device sent it, not the plain form, which may have lost the letters in
  // question.
  if (has_non_ascii(w.info.os))
    v.lines.push_back(fmt::format("What it says it runs on, {}, has letters that are not plain ones.", os));
  if (w.email)
    for (auto& line : person_address_notes(context.people, *w.email)) v.lines.push_back(std::move(line));
  if (w.again) v.lines.push_back(fmt::format("{} was in the network before, and its access ended.", w.name));
  v.code = code;
  // The view carries the whole record of the request, so whoever receives the view knows exactly
  // which one was described.
  v.waiting = w;
  v.done = fmt::format("{} is in the network now.", plain(w.name));
  v.stands_out = admin_device;
  return v;
}

// Takes no draft, because updating is not a change to the network's document. One unknown device
// fails the whole wish; a device listed twice appears twice in the title.
Result<ChangeView> update(const WishContext& context, const wc::Update& c) {
  if (c.devices.empty()) return fail("there is no computer to update");
  std::vector<std::string> labels;
  ChangeView v;
  for (const auto& id : c.devices) {
    auto record = find_device(context, id);
    if (!record) return fail(std::move(record).error());
    DeviceLabel label = device_label(*entry_of(context, id), context.devices);
    labels.push_back(std::move(label.label));
    for (auto& note : label.notes) v.lines.push_back(std::move(note));
  }
  v.title = fmt::format("Update {} to the newest Quorvel. This app asks them itself", fmt::join(labels, ", "));
  return v;
}

// Cannot fail and edits no draft. Any channel other than stable is worded as dev.
ChangeView update_channel(const wc::UpdateChannel& c) {
  ChangeView v;
  if (c.channel == proto::UpdateChannel::Stable) {
    v.title = "Devices of the network install builds from the stable channel: builds promoted after testing";
    v.lines.emplace_back("Devices never go back to an older build: one on a newer build waits until stable passes it.");
  } else {
    v.title = "Devices of the network install builds from the dev channel: every build of main";
  }
  return v;
}

}  // namespace

// False only for a device that is not a machine and whose address belongs to an admin. With no
// address, an unknown person or a person without a role it is true. approve turns false into its
// warning about an admin's device.
bool waiting_is_member(const rules::Draft& draft, const proto::Waiting& waiting) {
  if (!waiting.email || waiting.place == proto::Place::Machine) return true;
  auto number = rules::find_person(draft.directory.people, *waiting.email);
  if (!number) return true;
  return person_role(draft.document, *number) != proto::Role::Admin;
}

WishContext make_wish_context(const rules::Draft& draft, std::span<const proto::Waiting> waiting) {
  WishContext c;
  c.base = draft;
  c.self = draft.by;
  // People come before devices, because the device entries look up their owner in c.people.
  // Someone listed in the directory without a role in the document is shown as a member.
  for (const rules::Entry& e : draft.directory.people)
    c.people.push_back({e.email, e.name, person_role(draft.document, e.number).value_or(proto::Role::Member)});
  for (const rules::Member& m : draft.document.devices) {
    const proto::Device record = rules::draft_device_record(draft, m);
    DeviceEntry entry{m.id, m.name, record.kind == proto::DeviceKind::Client, std::nullopt, m.tags};
    if (record.user) {
      // Starting value for an owner who is not among the people: the bare address with no name. A
      // match replaces it.
      PersonEntry person{*record.user, "", proto::Role::Member};
      for (const PersonEntry& p : c.people)
        if (p.email == *record.user) person = p;
      entry.person = person_label(person);
    }
    c.devices.push_back(std::move(entry));
  }
  for (const proto::Waiting& w : waiting) c.waiting.push_back({w, waiting_is_member(draft, w)});
  return c;
}

// Looks in the context's base, not in a draft under edit, so a device removed by an earlier change
// of the same wish is still found here.
Result<proto::Device> find_device(const WishContext& context, const proto::EndpointId& id) {
  const rules::Member* m = rules::find_member(context.base.document, id);
  if (!m) return fail(not_here(id));
  return rules::draft_device_record(context.base, *m);
}

Result<PersonEntry> person_by_email(const WishContext& context, std::string_view email) {
  // The address is normalised and then compared exactly, so other spellings that normalise to the
  // same text find the same person.
  const std::string address = rules::normal_address(email);
  for (const PersonEntry& p : context.people)
    if (p.email == address) return p;
  return fail(fmt::format("{} is not in this network, as far as this device knows", address));
}

std::string selector_text(const proto::Selector& selector, Side side, std::span<const rules::Entry> people) {
  namespace s = proto::selector;
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // "Any" reads differently by side: as the source of a rule it is "every device", as the
        // target "every machine". The last branch takes the remaining kind, a user, and shows
        // whatever the reference resolves to among the people.
        if constexpr (std::is_same_v<T, s::Any>)
          return side == Side::devices ? "every device" : "every machine";
        else if constexpr (std::is_same_v<T, s::Tag>)
          return "tag:" + plain(x.tag);
        else if constexpr (std::is_same_v<T, s::Role>)
          return x.role == proto::Role::Admin ? "admins" : "members";
        else if constexpr (std::is_same_v<T, s::Device>)
          return plain(x.name);
        else
          return plain(rules::resolve_person_ref(people, x.email));
      },
      selector);
}

std::string permission_words(std::uint8_t bits) {
  std::vector<std::string_view> words;
  // Words follow the order of permission_names; bits without a name are left out, and no bits at
  // all give an empty text.
  for (const auto& [bit, name] : proto::permission_names)
    if (bits & bit) words.push_back(name);
  return fmt::format("{}", fmt::join(words, ", "));
}

std::string access_rule_text(const proto::RuleSpec& rule, std::span<const rules::Entry> people) {
  return fmt::format("{} may use {} on {}", selector_text(rule.from, Side::devices, people),
                     permission_words(rule.allow.bits), selector_text(rule.to, Side::machines, people));
}

std::string port_rule_text(const proto::PortRuleSpec& rule, std::span<const rules::Entry> people) {
  return fmt::format("{} may reach ports {} on {}", selector_text(rule.from, Side::devices, people),
                     proto::format_ports(rule.ports), selector_text(rule.to, Side::machines, people));
}

std::string machine_rule_text(const rules::MachineRuleSpec& rule, std::span<const rules::Entry> people) {
  // Users are resolved to a readable reference first; other selectors keep the rule notation. The
  // rules:: prefix matters: the selector_text of this namespace would word them by side instead.
  auto notation = [&](const proto::Selector& s) {
    if (auto* user = std::get_if<proto::selector::User>(&s))
      return "user:" + rules::resolve_person_ref(people, user->email);
    return rules::selector_text(s);
  };
  return fmt::format("machine {} -> machine {}: ports {}", notation(rule.from), notation(rule.to),
                     proto::format_ports(rule.ports));
}

Result<rules::MachineRule> remove_machine_rule(rules::Draft& draft, std::uint64_t id) {
  auto& machines = draft.document.machines;
  auto it = std::find_if(machines.begin(), machines.end(), [&](const rules::MachineRule& r) { return r.id == id; });
  if (it == machines.end()) return fail(fmt::format("rule {} not found", id));
  // Moved out before the erase, so the caller can still word the rule that is gone.
  rules::MachineRule removed = std::move(*it);
  machines.erase(it);
  return removed;
}

std::string dns_change_text(const mesh::names::DnsChange& change) {
  namespace c = mesh::names::dns_change;
  auto server = [](const auto& op) {
    return fmt::format("the name server {}{}", proto::dns::server_text(op.server),
                       op.domain ? fmt::format(" for names in {}", *op.domain) : "");
  };
  return std::visit(
      [&](const auto& op) -> std::string {
        using T = std::decay_t<decltype(op)>;
        // The final else has no type test: it takes the one remaining alternative and reads its
        // `on`. A new alternative needs a branch of its own above it, or it would fail to compile
        // or borrow that wording.
        if constexpr (std::is_same_v<T, c::AddServer>) return "Add " + server(op);
        else if constexpr (std::is_same_v<T, c::RemoveServer>) return "Remove " + server(op);
        else if constexpr (std::is_same_v<T, c::AddSearch>) return fmt::format("Add the search domain {}", op.name);
        else if constexpr (std::is_same_v<T, c::RemoveSearch>)
          return fmt::format("Remove the search domain {}", op.name);
        else if constexpr (std::is_same_v<T, c::AddRecord>)
          return fmt::format("The name {} leads to {}", op.record.name, proto::dns::target_text(op.record.to));
        else if constexpr (std::is_same_v<T, c::RemoveRecord>)
          return fmt::format("Remove the name {}{}", op.name,
                             op.target ? fmt::format(", which leads to {}", proto::dns::target_text(*op.target)) : "");
        else if constexpr (std::is_same_v<T, c::Encrypt>)
          return op.on ? "Computers ask for names encrypted" : "Computers ask for names without encryption";
        else if constexpr (std::is_same_v<T, c::AddList>) return fmt::format("Add the block list {}", op.address);
        else if constexpr (std::is_same_v<T, c::RemoveList>) return fmt::format("Remove the block list {}", op.address);
        else if constexpr (std::is_same_v<T, c::Allow>) return fmt::format("{} is never blocked", op.name);
        else if constexpr (std::is_same_v<T, c::Disallow>) return fmt::format("{} can be blocked again", op.name);
        // No wish asks for these; the app's own pages make them.
        else if constexpr (std::is_same_v<T, c::Rename>)
          return fmt::format("The network's names end in {}.quorvel", op.to);
        else if constexpr (std::is_same_v<T, c::ForgetOld>)
          return fmt::format("Forget the earlier domain {}.quorvel", op.label);
        else return op.on ? "Only the listed names are answered" : "Every name is answered";
      },
      change);
}

std::string duration_text(std::uint64_t secs) {
  // Has to come first, since 0 divides evenly by a day and would read "for 0 days".
  if (secs == 0) return "without end";
  struct Unit {
    std::uint64_t secs;
    std::string_view one, many;
  };
  constexpr std::array<Unit, 3> units{{{86'400, "day", "days"}, {3'600, "hour", "hours"}, {60, "minute", "minutes"}}};
  // The largest unit that divides evenly wins, so nothing is rounded: 172800 gives "for 2 days",
  // 90000 "for 25 hours", 5400 "for 90 minutes" and 90 "for 90 seconds".
  for (const Unit& u : units)
    if (secs % u.secs == 0) return fmt::format("for {} {}", secs / u.secs, secs == u.secs ? u.one : u.many);
  return fmt::format("for {} {}", secs, secs == 1 ? "second" : "seconds");
}

// The draft is edited in place, so calls made in turn with the same draft build on each other
// while the context stays as it was. After an error the draft may hold part of the change. The key
// is used by Invite and CreateKey only.
Result<ChangeView> describe_change(const WishContext& context, rules::Draft& draft, const proto::WishChange& change,
                                   const proto::Bytes32& key) {
  return std::visit(
      [&](const auto& c) -> Result<ChangeView> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, wc::AddRule>) return add_rule(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::RemoveRule>) return remove_rule(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::Tags>) return tags(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::SetRole>) return set_role(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::RemovePerson>) return remove_person(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::RemoveDevice>) return remove_device(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::Names>) return names(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::EncryptNames>) return encrypt_names(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::Settings>) return settings(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::Invite>) return invite(context, draft, c, key);
        else if constexpr (std::is_same_v<T, wc::CreateKey>) return create_key(context, draft, c, key);
        else if constexpr (std::is_same_v<T, wc::RevokeKey>) return revoke_key(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::Approve>) return approve(context, draft, c);
        else if constexpr (std::is_same_v<T, wc::Update>) return update(context, c);
        else return update_channel(c);
      },
      change);
}

}  // namespace quorvel::web
