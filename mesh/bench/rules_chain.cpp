// The two heavy walks of the signed rules: checking a chain of 1,000 sealed
// versions from nothing (one ed25519 and one ML-DSA-65 verification each,
// and the newest document), and the claims walk that admits 5,000 devices
// (one ed25519 verification and the single-use, name and host bookkeeping
// each).

#include <benchmark/benchmark.h>

#include "crypto/ed25519.hpp"
#include "crypto/pq_key.hpp"
#include "mesh/rules/chain.hpp"
#include "mesh/rules/claims.hpp"
#include "mesh/rules/document_reader.hpp"
#include "mesh/rules/draft.hpp"
#include "mesh/rules/next_version.hpp"
#include "mesh/rules/signatures.hpp"

namespace quorvel::mesh::rules {
namespace {

// The same n gives the same key each time, so runs work on the same keys.
crypto::SecretKey key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::SecretKey::from_seed(seed);
}

constexpr std::uint64_t t0 = 1'700'000'000'000;

// A network of one admin and one machine, sealed, as drafts make it.
Draft first_draft(const crypto::SecretKey& admin) {
  Draft d;
  d.number = 1;
  d.time_ms = t0;
  d.by = admin.public_key();
  d.document.name = "bench";
  d.document.id[0] = 1;
  d.document.ranges.v4.octets = {198, 18, 16, 0};
  d.document.ranges.v6.octets = {0xfd, 1};
  d.document.people = {Person{1, Role::Admin}};
  d.directory.people = {Entry{1, "admin@example.com", "Admin", t0}};
  d.document.devices = {Member{admin.public_key(), "laptop", Place::App, Role::Admin, 1, {}, 1, t0},
                        Member{key_of(2).public_key(), "nas", Place::Machine, Role::Member, {}, {}, 2, t0}};
  d.document.next = 2;
  return d;
}

// Builds the versions one after another: each draft starts from the rules checked so far, is
// sealed, and is checked as a one-header step before the next begins. The result gathers the
// header and seal of each version but only the newest document and directory. With 1,000 versions
// the loop runs for i = 1 to 999.
proto::TrustState sealed_chain(std::size_t versions) {
  const crypto::SecretKey admin = key_of(1);
  Draft draft = first_draft(admin);
  // Has to come before the draft is moved into make_next_version; the nullptr there says that no
  // version precedes this one.
  record_pq_keys(draft, admin, true, {});
  auto first = make_next_version(std::move(draft), nullptr, admin);
  proto::TrustState all;
  all.headers = (*first)->headers;
  all.seals = (*first)->seals;
  all.document = (*first)->document;
  all.directory = (*first)->directory;
  CheckedRules held = *check_first_version(all);
  for (std::size_t i = 1; i < versions; ++i) {
    Draft d = *begin_draft(held, admin.public_key(), t0 + i);
    // Gives each later version a change of its own, "v1" for the second one.
    d.document.devices[1].tags = {"v" + std::to_string(i)};
    auto v = make_next_version(std::move(d), &held, admin);
    proto::TrustState one;
    one.headers = (*v)->headers;
    one.seals = (*v)->seals;
    one.document = (*v)->document;
    one.directory = (*v)->directory;
    held = *check_rules_chain(held, one, 0);
    all.headers.push_back(one.headers[0]);
    all.seals.push_back(one.seals[0]);
    all.document = one.document;
    all.directory = one.directory;
  }
  return all;
}

void BM_CheckSealedChainOf1000(benchmark::State& state) {
  // Static, because the library may call this function several times to settle the iteration
  // count; the chain is then built once, outside the timed loop.
  static const proto::TrustState chain = sealed_chain(1000);
  for (auto _ : state) {
    auto checked = check_first_version(chain);
    if (!checked) state.SkipWithError(checked.error().text().c_str());
    benchmark::DoNotOptimize(checked);
  }
  state.counters["versions"] = 1000;
}
BENCHMARK(BM_CheckSealedChainOf1000)->Unit(benchmark::kMillisecond);

void BM_ClaimsWalkOf5000(benchmark::State& state) {
  const crypto::SecretKey admin = key_of(1);
  Draft d = first_draft(admin);
  Bytes32 secret{};
  secret.fill(9);
  d.document.invites.push_back(Invite{crypto::SecretKey::from_seed(secret).public_key(), {}, KeyKind::Agent,
                                      Role::Member, {}, true, t0, {}, admin.public_key(), 1});
  // The rules are put together by hand, with one bare header, so that the timed loop covers
  // admitted_devices and no chain check.
  CheckedRules rules;
  rules.document = d.document;
  rules.headers.resize(1);
  rules.headers[0].header.number = 1;
  for (int i = 0; i < 5000; ++i) {
    proto::Claim c;
    // The index in two bytes keeps the 5,000 devices distinct: i = 4999 gives 0x13 and 0x87.
    c.device[0] = static_cast<std::uint8_t>(i >> 8);
    c.device[1] = static_cast<std::uint8_t>(i);
    c.device[2] = 0xee;
    c.place = Place::Machine;
    // The proof is made over the device and place, so both are set before it; name, host and time
    // are not handed to it.
    c.proof = sign_claim(d.document.id, secret, std::nullopt, c.device, c.place);
    c.name = "m" + std::to_string(i);
    // Hosts run from 1 to 4000 and then start over, so i = 4000 asks for host 1 again; the check
    // below still expects all 5,000 to be admitted.
    c.host = static_cast<std::uint16_t>(1 + i % 4000);
    c.time_ms = t0;
    rules.claims.push_back(std::move(c));
  }
  for (auto _ : state) {
    auto admitted = admitted_devices(rules, t0);
    if (admitted.size() != 5000) state.SkipWithError("not all admitted");
    benchmark::DoNotOptimize(admitted);
  }
  state.counters["devices"] = 5000;
}
BENCHMARK(BM_ClaimsWalkOf5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::mesh::rules

BENCHMARK_MAIN();
