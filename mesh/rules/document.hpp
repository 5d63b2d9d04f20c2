#pragma once
// The rules document of one version of a network's signed rules, and the
// directory of people that it names by hash.
//
// Encoded form (every program must give the same bytes, since the header
// signs their hash):
//
//   core    id(32) name devices[] people[] directory(32) access[] ports[] next(u32)
//           ranges dns(7 plain members) settings(approve_devices max_device_age_secs)
//           invites[] removed[] recovered?
//   parts   count, then (kind u32, bytes) in ascending kind:
//            1 subnets (always)        2 dns More          3 exits
//            4 https (when known)      5 run_as raw bytes  6 fronts[]
//            7 PostQuantum (when any)  8 reports on, log   9 machines[]
//           10 spent_passes[]
//
// Kinds 2, 3, 5, 6, 8, 9 and 10 are written only when they hold something,
// or when the previous version's document carried that kind: receivers
// refuse a version that drops a kind its predecessor had, so an emptied
// section must still travel. Unknown kinds are read over.
//
//   Directory  salt(16) people[Entry{number(u32) email name created_ms}]

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/access.hpp"
#include "proto/address.hpp"
#include "proto/body.hpp"
#include "proto/dns_settings.hpp"
#include "proto/member.hpp"
#include "proto/network_msg.hpp"
#include "proto/record.hpp"
#include "proto/signed_rules.hpp"

namespace quorvel::mesh::rules {

using proto::Bytes32;
using proto::ByteString;
using proto::Place;
using proto::Role;
using proto::Selector;

QV_ENUM(KeyKind, Agent, Client)

// A device of the network.
struct Member {
  Bytes32 id{};
  // Unique in the network.
  std::string name;
  Place place = Place::Machine;
  // The device's own role; its owner's role may lower it (effective_role).
  Role role = Role::Member;
  std::optional<std::uint32_t> owner;
  std::vector<std::string> tags;
  // Offset in the network's ranges, 1 to 4093.
  std::optional<std::uint16_t> host;
  // The device age limit counts from here.
  std::uint64_t renewed_ms = 0;
  QV_RECORD(Member, id, name, place, role, owner, tags, host, renewed_ms)
};

// A person, by the number of their directory entry.
struct Person {
  std::uint32_t number = 0;
  Role role = Role::Member;
  QV_RECORD(Person, number, role)
};

// An open invitation (join key): who may join with the ticket whose public
// key is `key`.
struct Invite {
  Bytes32 key{};
  // BLAKE3 of the join key text that goes with the ticket.
  Bytes32 gate{};
  KeyKind kind = KeyKind::Agent;
  Role role = Role::Member;
  std::optional<std::uint32_t> owner;
  bool reusable = false;
  std::uint64_t made_ms = 0;
  std::optional<std::uint64_t> until_ms;
  Bytes32 by{};
  // The rules version that brought it.
  std::uint64_t since = 0;
  QV_RECORD(Invite, key, gate, kind, role, owner, reusable, made_ms, until_ms, by, since)
};

struct Removed {
  Bytes32 id{};
  // The version that removed it.
  std::uint64_t number = 0;
  std::uint64_t time_ms = 0;
  QV_RECORD(Removed, id, number, time_ms)
};

// The last use of the recovery code.
struct Recovery {
  std::string device;
  std::uint64_t time_ms = 0;
  QV_RECORD(Recovery, device, time_ms)
};

struct MachineRuleSpec {
  Selector from;
  Selector to;
  proto::Ports ports;
  QV_RECORD(MachineRuleSpec, from, to, ports)
};
// A rule between machines.
struct MachineRule {
  std::uint64_t id = 0;
  MachineRuleSpec spec;
  QV_RECORD(MachineRule, id, spec)
};

struct Approval {
  std::uint64_t id = 0;
  // The machine that offers the subnet.
  Bytes32 machine{};
  proto::Subnet subnet;
  QV_RECORD(Approval, id, machine, subnet)
};
struct SubnetRuleSpec {
  Selector from;
  proto::Subnet to;
  proto::Ports ports;
  QV_RECORD(SubnetRuleSpec, from, to, ports)
};
struct SubnetRule {
  std::uint64_t id = 0;
  SubnetRuleSpec spec;
  QV_RECORD(SubnetRule, id, spec)
};
struct Subnets {
  std::vector<Approval> approved;
  std::vector<SubnetRule> rules;
  QV_RECORD(Subnets, approved, rules)
};

struct ExitApproval {
  std::uint64_t id = 0;
  Bytes32 machine{};
  QV_RECORD(ExitApproval, id, machine)
};
struct ExitRuleSpec {
  // Who may send their traffic out ...
  Selector from;
  // ... through which exits.
  Selector via;
  QV_RECORD(ExitRuleSpec, from, via)
};
struct ExitRule {
  std::uint64_t id = 0;
  ExitRuleSpec spec;
  QV_RECORD(ExitRule, id, spec)
};
struct Exits {
  std::vector<ExitApproval> approved;
  std::vector<ExitRule> rules;
  QV_RECORD(Exits, approved, rules)
};

// An admin's device's certificate authority for the network's HTTPS names.
struct Authority {
  Bytes32 by{};
  ByteString cert;
  QV_RECORD(Authority, by, cert)
};
struct Https {
  bool on = false;
  // The document carries this part.
  bool known = false;
  std::vector<Authority> authorities;
  QV_RECORD(Https, on, known, authorities)
};

// Something a machine serves over HTTPS.
struct Front {
  std::optional<std::string> name;
  std::string to;
  std::optional<std::string> host;
  QV_RECORD(Front, name, to, host)
};
struct Chosen {
  Bytes32 machine{};
  Front front;
  QV_RECORD(Chosen, machine, front)
};

struct PostQuantum {
  // (device id, key id of its ML-DSA-65 key), ascending by device id.
  std::vector<std::pair<Bytes32, Bytes32>> keys;
  // Key id of the ML-DSA-65 key of the recovery code.
  std::optional<Bytes32> recovery;
  // The network's devices use only the network's own relays.
  bool own_routes = false;
  QV_RECORD(PostQuantum, keys, recovery, own_routes)
};

// The ticket key of a pass that admitted a device; kept until the pass ends.
struct SpentPass {
  Bytes32 key{};
  std::uint64_t until_ms = 0;
  QV_RECORD(SpentPass, key, until_ms)
};

struct Document {
  Bytes32 id{};
  std::string name;
  std::vector<Member> devices;
  std::vector<Person> people;
  // Hash of the encoded directory.
  Bytes32 directory{};
  std::vector<proto::Rule> access;
  std::vector<proto::PortRule> ports;
  // The next free number for people, rules and approvals.
  std::uint32_t next = 0;
  proto::Ranges ranges;
  proto::dns::DnsSettings dns;
  // Only approve_devices, max_device_age_secs and reports travel; the other
  // three read as 0, 0 and Dev.
  proto::NetworkSettings settings;
  std::vector<Invite> invites;
  std::vector<Removed> removed;
  std::optional<Recovery> recovered;
  Subnets subnets;
  Exits exits;
  Https https;
  // The run-as policy in its own encoding; not looked into here.
  ByteString run_as;
  std::vector<Chosen> fronts;
  std::optional<PostQuantum> pq;
  std::vector<MachineRule> machines;
  std::vector<SpentPass> spent_passes;
  QV_RECORD(Document, id, name, devices, people, directory, access, ports, next, ranges, dns, settings, invites,
            removed, recovered, subnets, exits, https, run_as, fronts, pq, machines, spent_passes)
};

struct Entry {
  std::uint32_t number = 0;
  // Stored trimmed and in lower case.
  std::string email;
  std::string name;
  std::uint64_t created_ms = 0;
  QV_RECORD(Entry, number, email, name, created_ms)
};

struct Directory {
  std::array<std::uint8_t, 16> salt{};
  std::vector<Entry> people;
  QV_RECORD(Directory, salt, people)
};

// One extension part of the encoded document.
struct Part {
  std::uint32_t kind = 0;
  ByteString bytes;
  QV_RECORD(Part, kind, bytes)
};

inline constexpr std::uint32_t highest_known_part = 10;

// The encoded document. `previous` (the encoded document this one replaces)
// only decides which empty parts are still written.
ByteString write_rules_document(const Document& document, std::optional<std::span<const std::uint8_t>> previous);

ByteString encode_directory(const Directory& directory);

// `Member` unless the device's own role is Admin and its owner, when it has
// one, is a person of the document with the role Admin.
Role effective_role(const Document& document, const Member& member);

// The ids of the App members whose effective role is Admin, ascending, once
// each: the signers that a header of this document must name.
std::vector<Bytes32> admin_devices(const Document& document);

// The signers a seal of this version carries; none without a post-quantum part.
std::optional<proto::Signers> pq_signers(const Document& document);

// The member with this id, or null.
const Member* find_member(const Document& document, const Bytes32& id);
Member* find_member(Document& document, const Bytes32& id);

// Times plus durations saturate: a limit past the end of time never passes.
constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
constexpr std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b;
}

// Reads the core, keeping the seven plain DNS members apart so that part 2
// can be joined with them exactly as they came.
proto::Decoded<void> decode_document_core(proto::Reader& r, Document& d, proto::dns::WireForm& plain_dns);

}  // namespace quorvel::mesh::rules

namespace quorvel::proto {
// The core of a document (fields 1 to 14); the parts are write_rules_document's.
template <>
struct Codec<mesh::rules::Document> {
  static void encode(Writer& w, const mesh::rules::Document& d);
  static Decoded<void> decode(Reader& r, mesh::rules::Document& d);
};
}  // namespace quorvel::proto
