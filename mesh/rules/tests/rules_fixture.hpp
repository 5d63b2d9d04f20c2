/*
 * Turns a hand-written overview into signed and checked rules, which tests then build further
 * versions on. The Network constructor drafts the first version, makes it with the admin's key and
 * checks it as a trust state before keeping the result. Its next method drafts from those kept
 * rules, applies the caller's edit and returns the new version without replacing them. To get a
 * longer history, start from as_trust_state and append versions in the order they were made.
 */
#pragma once
// A small network with real keys: one admin (alice) with her laptop, a
// machine "nas", and the first signed version made from its overview.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "crypto/ed25519.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/rules/first_version.hpp"
#include "mesh/rules/next_version.hpp"

namespace quorvel::mesh::rules::testing {

// The seed is the number repeated, so the same number gives the same key in every call. Tests can
// name a machine's key again without passing it around.
inline crypto::SecretKey key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::SecretKey::from_seed(seed);
}

inline constexpr std::uint64_t t0 = 1'700'000'000'000;  // November 2023, before the keeper's clock

// The laptop's user differs from the listed address in capitals and a trailing blank, so drafting
// from this overview has to match the two despite how they are written.
inline proto::Overview sample_overview(const crypto::SecretKey& admin, const crypto::SecretKey& nas) {
  proto::Overview o;
  o.network = "home";
  o.viewer = admin.public_key();
  o.users.push_back(proto::User{"alice@example.com", "Alice", Role::Admin, 1, 5});
  proto::Device laptop;
  laptop.id = admin.public_key();
  laptop.name = "laptop";
  laptop.kind = proto::DeviceKind::Client;
  laptop.user = "Alice@Example.com ";
  o.devices.push_back(laptop);
  proto::Device machine;
  machine.id = nas.public_key();
  machine.name = "nas";
  machine.kind = proto::DeviceKind::Agent;
  o.devices.push_back(machine);
  o.map.ranges.v4.octets = {198, 18, 16, 0};
  o.map.ranges.v6.octets = {0xfd, 1, 2, 3, 4, 5};
  o.map.me.v4 = proto::Ipv4Addr{{198, 18, 16, 7}};
  o.map.peers.push_back(proto::Peer{nas.public_key(), "nas", proto::Ipv4Addr{{198, 18, 16, 9}}, {}, false});
  proto::Rule rule;
  rule.spec.from = proto::selector::User{"alice@example.com"};
  rule.spec.to = proto::selector::Device{"nas"};
  rule.spec.allow.bits = proto::Permissions::all;
  o.rules.push_back(rule);
  return o;
}

// Headers and seals are those of this one version alone, which is a full history just for a first
// version.
inline proto::TrustState as_trust_state(const NextVersion& v) {
  proto::TrustState s;
  s.headers = v.headers;
  s.document = v.document;
  s.directory = v.directory;
  s.seals = v.seals;
  return s;
}

// Adds one version to a trust state made of versions.
inline void append(proto::TrustState& s, const NextVersion& v) {
  // Headers and seals pile up, while the document and directory below are replaced, since a trust
  // state holds just the newest of those.
  s.headers.insert(s.headers.end(), v.headers.begin(), v.headers.end());
  s.seals.insert(s.seals.end(), v.seals.begin(), v.seals.end());
  s.document = v.document;
  s.directory = v.directory;
}

struct Network {
  crypto::SecretKey admin = key_of(1);
  crypto::SecretKey nas = key_of(2);
  CheckedRules rules;

  explicit Network(bool sealed = false) {
    auto draft = first_signed_rules(sample_overview(admin, nas), admin.public_key(), t0);
    EXPECT_TRUE(draft.has_value()) << draft.error().text();
    if (sealed) record_pq_keys(*draft, admin, true, {});
    // A null pointer for the held rules marks this as the first version. The result is wrapped
    // twice, a possible error around a possible version, hence the double dereference.
    auto first = make_next_version(std::move(*draft), nullptr, admin);
    EXPECT_TRUE(first.has_value()) << first.error().text();
    auto checked = check_first_version(as_trust_state(**first));
    EXPECT_TRUE(checked.has_value()) << checked.error().text();
    rules = std::move(*checked);
  }

  // The next version after an edit, checked onto the held rules.
  template <class Edit>
  NextVersion next(Edit edit, std::uint64_t time_ms) {
    auto draft = begin_draft(rules, admin.public_key(), time_ms);
    EXPECT_TRUE(draft.has_value()) << draft.error().text();
    edit(*draft);
    record_pq_keys(*draft, admin, false, {});
    auto v = make_next_version(std::move(*draft), &rules, admin);
    EXPECT_TRUE(v.has_value()) << v.error().text();
    // Success can still carry no version, so an edit given to this helper must be one that leads
    // to a new version.
    EXPECT_TRUE(v->has_value());
    return std::move(**v);
  }
};

}  // namespace quorvel::mesh::rules::testing
