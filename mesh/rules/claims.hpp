#pragma once
// Admission of devices between versions: a joining device signs a claim with
// the secret of an invitation's ticket, with a pass an admin's device gave for
// that ticket, or with the yes of an admin's device. Every device decides for
// itself, with the same tests, which claims admit a device under the rules it
// holds, so no new version is signed for a join.
//
// Re-checking a claim admitted before is lenient: no test that depends on the
// clock runs, so a device stays admitted after its ticket ends.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "mesh/rules/checked_rules.hpp"

namespace quorvel::mesh::rules {

inline constexpr std::size_t max_admitted = 5000;
inline constexpr std::uint64_t ticket_grace_ms = 604'800'000;  // 7 days after until_ms
inline constexpr std::uint64_t pass_longest_ms = 4'200'000;    // 70 minutes ahead
inline constexpr std::uint64_t pass_grace_ms = 600'000;        // 10 minutes after until_ms
inline constexpr std::uint64_t yes_lifetime_ms = 2'592'000'000;
inline constexpr std::uint64_t yes_ahead_ms = 600'000;

struct Voucher {
  std::optional<std::uint32_t> owner;
  std::uint64_t renewed_ms = 0;
};

// The test of the device that said yes to a claim or gave its pass.
Result<Voucher> check_voucher(const proto::Claim& claim, const Document& document, std::span<const Member> admitted,
                              std::uint64_t newest, std::uint64_t removal, std::uint64_t now, bool lenient,
                              const Bytes32& by, std::uint64_t number);

Result<Member> check_claim(const Document& document, std::uint64_t newest, std::span<const Member> admitted,
                           const proto::Claim& claim, std::uint64_t now, bool lenient);

// A claim that a walk admitted, with the member record it brings.
struct Admission {
  const proto::Claim* claim;
  Member member;
};

// The walk over claims in order: at most 5000 devices, one admission per
// device, single-use keys once, names and hosts once. `lenient(i)` says how
// claim i is checked.
std::vector<Admission> walk_claims(const Document& document, std::uint64_t newest,
                                   std::span<const proto::Claim* const> claims, std::uint64_t now,
                                   const std::function<bool(std::size_t)>& lenient);

std::vector<Member> admitted_devices(const CheckedRules& rules, std::uint64_t now);
// The held claims walked again under another document (leniently).
std::vector<proto::Claim> kept_claims(const Document& document, std::uint64_t newest,
                                      std::span<const proto::Claim> claims, std::uint64_t now);
void take_new_claims(CheckedRules& rules, std::span<const proto::Claim> received, std::uint64_t now);

// Whether a rule of the document names a device by exactly this name.
bool name_in_rules(const Document& document, std::string_view name);

}  // namespace quorvel::mesh::rules
