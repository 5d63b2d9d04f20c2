/*
 * Answers questions about rules that are already checked, such as who is admitted, how many hosts
 * can sign and which role a waiting person gets, and also looks at saved state that may still lack
 * a seal. Apart from keep_directory, which replaces the stored directory, the functions change
 * nothing. Codes for people to compare all come from check_code.
 */
#include "mesh/rules/questions.hpp"

#include <algorithm>
#include <set>

#include "crypto/blake3.hpp"
#include "crypto/contexts.hpp"
#include "mesh/rules/claims.hpp"
#include "mesh/rules/signatures.hpp"
#include "mesh/rules/text.hpp"

namespace quorvel::mesh::rules {

bool device_admitted_now(const CheckedRules& rules, const Bytes32& device, std::uint64_t now) {
  if (find_member(rules.document, device)) return true;
  // Devices outside the document can still be admitted through admitted_devices, and only that
  // answer depends on `now`.
  for (const Member& m : admitted_devices(rules, now))
    if (m.id == device) return true;
  return false;
}

std::string check_code(std::span<const std::uint8_t> value) {
  // 32 symbols, one for each 5-bit value; I, O, 0 and 1 are left out because they are easily
  // confused.
  static constexpr std::string_view symbols = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Ten bytes are 80 bits, hence 16 symbols. A shorter value gives a shorter code, and leftover
  // bits under 5 are dropped.
  for (std::size_t i = 0; i < 10 && i < value.size(); ++i) {
    acc = (acc << 8) | value[i];
    bits += 8;
    while (bits >= 5) {
      // A dash comes before the 5th, 9th and 13th symbols: at length 4, and again at length 9,
      // size + 1 divides by 5.
      if (!out.empty() && (out.size() + 1) % 5 == 0) out.push_back('-');
      out.push_back(symbols[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

bool rules_are_fragile(const CheckedRules& rules, std::span<const proto::Device> devices) {
  const proto::Header& h = rules.newest().header;
  if (h.recovery) return false;
  std::set<std::string> hosts;
  for (const Bytes32& id : h.signers) {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const proto::Device& d) { return d.id == id; });
    // A signer missing from the device list counts as a host of its own, under its check code.
    if (it == devices.end()) {
      hosts.insert(check_code(id));
      continue;
    }
    std::string name = it->info.hostname;
    // A machine and its command-line device count as one host: "db1" and "db1-cli" both become
    // "db1".
    if (name.ends_with("-cli")) name.resize(name.size() - 4);
    hosts.insert(name);
  }
  return hosts.size() < 2;
}

Role waiting_person_role(const CheckedRules& rules, const proto::Waiting& waiting) {
  if (!waiting.again || !waiting.email || !rules.directory) return Role::Member;
  const std::string address = normal_address(*waiting.email);
  for (const Entry& e : rules.directory->people)
    if (e.email == address) {
      for (const Person& p : rules.document.people)
        if (p.number == e.number) return p.role;
      // The address is known but the document has no such person any more, so no former role comes
      // back.
      return Role::Member;
    }
  return Role::Member;
}

Result<void> keep_directory(CheckedRules& rules, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() ||
      std::equal(bytes.begin(), bytes.end(), rules.directory_bytes.begin(), rules.directory_bytes.end()))
    return {};
  // Checked before either field is touched, so a refused directory leaves the old one and its
  // bytes in step.
  auto directory = QV_TRY(check_directory(rules.document, bytes));
  rules.directory = std::move(directory);
  rules.directory_bytes.assign(bytes.begin(), bytes.end());
  return {};
}

// None covers unsound rules as well as rules that need no seal or have theirs; the caller cannot
// tell these apart.
std::optional<UnsealedVersion> unsealed_newest_version(const proto::TrustState& s) {
  if (s.headers.empty()) return std::nullopt;
  if (!check_header_signature(s.headers.front(), nullptr)) return std::nullopt;
  // Each header is checked against the one before it, so the order of the headers matters.
  for (std::size_t i = 1; i < s.headers.size(); ++i)
    if (!check_next_header(s.headers[i - 1].header, s.headers[i])) return std::nullopt;
  const proto::Header& newest = s.headers.back().header;
  auto document = check_document(newest, s.document);
  if (!document || !document->pq) return std::nullopt;
  // A seal of an earlier version does not help; its number must be the newest header's.
  if (std::any_of(s.seals.begin(), s.seals.end(), [&](const proto::Seal& x) { return x.number == newest.number; }))
    return std::nullopt;
  return UnsealedVersion{newest.number, header_hash(newest)};
}

std::string signers_fingerprint(const proto::Header& header) {
  proto::Writer w;
  // The recovery key is part of the input, so changing it alone gives another fingerprint.
  proto::encode_all(w, header.signers, header.recovery);
  const auto bytes = std::move(w).take();
  return check_code(crypto::derive_key(crypto::contexts::rules_signers_hash, bytes));
}

}  // namespace quorvel::mesh::rules
