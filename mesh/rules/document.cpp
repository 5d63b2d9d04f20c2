/*
 * Turns a document into its bytes, a core followed by numbered parts, and reads the core back. It
 * also works out which devices count as admins, and from those the post-quantum signers. The
 * core's encoder and decoder must go through the fields in the same order, since nothing in the
 * bytes marks a field.
 */
#include "mesh/rules/document.hpp"

#include <algorithm>

#include "mesh/rules/document_reader.hpp"

namespace quorvel::mesh::rules {

namespace {

// Takes a copy so that the known flag can be cleared; a flag set on otherwise default settings
// does not count as content.
bool more_is_default(proto::dns::More more) {
  more.known = false;
  return more == proto::dns::More{};
}

template <class T>
ByteString body_of(const T& value) {
  return proto::encode_body(value);
}

}  // namespace

ByteString write_rules_document(const Document& d, std::optional<std::span<const std::uint8_t>> previous) {
  // Kinds the previous document carried: their parts are written even empty.
  std::array<bool, highest_known_part + 1> carried{};
  // A previous document that does not decode counts as carrying nothing. The bound on the kind
  // keeps the index inside the array's 11 slots, 0 to 10.
  if (previous) {
    if (auto old = decode_rules_document(*previous))
      for (const Part& p : old->parts)
        if (p.kind <= highest_known_part) carried[p.kind] = true;
  }

  const proto::dns::WireForm dns = proto::dns::to_wire_form(d.dns);
  std::vector<Part> parts;
  // Parts are appended in call order, so the calls below must stay in ascending kind. The body is
  // built only when the part is written.
  auto add = [&](std::uint32_t kind, bool wanted, auto&& make) {
    if (wanted || carried[kind]) parts.push_back(Part{kind, make()});
  };
  add(1, true, [&] { return body_of(d.subnets); });
  add(2, !more_is_default(dns.more), [&] { return body_of(dns.more); });
  add(3, !d.exits.approved.empty() || !d.exits.rules.empty(), [&] { return body_of(d.exits); });
  // Kinds 4 and 7 do not look at what was carried: the known flag and the optional alone decide.
  if (d.https.known) parts.push_back(Part{4, body_of(d.https)});
  add(5, !d.run_as.empty(), [&] { return d.run_as; });
  add(6, !d.fronts.empty(), [&] { return body_of(d.fronts); });
  if (d.pq) parts.push_back(Part{7, body_of(*d.pq)});
  // Both switches on is the default and needs no part; on with log off is written.
  add(8, !(d.settings.reports.on && d.settings.reports.log), [&] { return body_of(d.settings.reports); });
  add(9, !d.machines.empty(), [&] { return body_of(d.machines); });
  add(10, !d.spent_passes.empty(), [&] { return body_of(d.spent_passes); });

  proto::Writer w;
  proto::encode_value(w, d);  // the core (proto::Codec<Document>)
  proto::encode_value(w, parts);
  return std::move(w).take();
}

ByteString encode_directory(const Directory& directory) { return proto::encode_body(directory); }

// The own role is a ceiling and the owner's role can only lower it. An owner missing from the
// people list falls through to Member.
Role effective_role(const Document& document, const Member& member) {
  if (member.role == Role::Member) return Role::Member;
  if (!member.owner) return Role::Admin;
  for (const Person& p : document.people)
    if (p.number == *member.owner) return p.role;
  return Role::Member;
}

std::vector<Bytes32> admin_devices(const Document& document) {
  std::vector<Bytes32> ids;
  for (const Member& m : document.devices)
    if (m.place == Place::App && effective_role(document, m) == Role::Admin) ids.push_back(m.id);
  // The fixed order makes the result independent of member order, and pq_signers takes its order
  // from here.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<proto::Signers> pq_signers(const Document& document) {
  if (!document.pq) return std::nullopt;
  proto::Signers signers;
  // Walks the admins, not the keys: with admins A, B, C and keys for A, C, D, the signers are A
  // and C.
  for (const Bytes32& id : admin_devices(document)) {
    auto it = std::find_if(document.pq->keys.begin(), document.pq->keys.end(),
                           [&](const auto& pair) { return pair.first == id; });
    if (it != document.pq->keys.end()) signers.devices.push_back(*it);
  }
  signers.recovery = document.pq->recovery;
  return signers;
}

const Member* find_member(const Document& document, const Bytes32& id) {
  for (const Member& m : document.devices)
    if (m.id == id) return &m;
  return nullptr;
}

// The pointer goes into the devices vector, so adding or erasing members can invalidate it.
Member* find_member(Document& document, const Bytes32& id) {
  for (Member& m : document.devices)
    if (m.id == id) return &m;
  return nullptr;
}

proto::Decoded<void> decode_document_core(proto::Reader& r, Document& d, proto::dns::WireForm& plain) {
  using proto::decode_all;
  // Both outputs are reset first, so nothing from an earlier use remains; after a failure they may
  // be partly filled.
  d = Document{};
  plain = proto::dns::WireForm{};
  QV_DECODE_TRY(decode_all(r, d.id, d.name, d.devices, d.people, d.directory, d.access, d.ports, d.next, d.ranges));
  QV_DECODE_TRY(decode_all(r, plain.servers, plain.domains, plain.search, plain.records, plain.encrypted, plain.lists,
                           plain.allowed));
  // Without part 2 the settings read as from an older writer.
  d.dns = proto::dns::from_wire_form(plain);
  // Fields that travel as parts still have their defaults when this returns.
  return decode_all(r, d.settings, d.invites, d.removed, d.recovered);
}

}  // namespace quorvel::mesh::rules

namespace quorvel::proto {

void Codec<mesh::rules::Document>::encode(Writer& w, const mesh::rules::Document& d) {
  const dns::WireForm dns = dns::to_wire_form(d.dns);
  encode_all(w, d.id, d.name, d.devices, d.people, d.directory, d.access, d.ports, d.next, d.ranges);
  encode_all(w, dns.servers, dns.domains, dns.search, dns.records, dns.encrypted, dns.lists, dns.allowed);
  encode_all(w, d.settings, d.invites, d.removed, d.recovered);
}

// The plain DNS members are dropped here; a reader that must join them with part 2 calls
// decode_document_core itself.
Decoded<void> Codec<mesh::rules::Document>::decode(Reader& r, mesh::rules::Document& d) {
  dns::WireForm plain;
  return mesh::rules::decode_document_core(r, d, plain);
}

}  // namespace quorvel::proto
