#include "crypto/contexts.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quorvel::crypto {
namespace {

// A context shared by two purposes would let a hash or signature made for one
// pass for the other.
TEST(Contexts, EveryPurposeHasItsOwnText) {
  namespace c = contexts;
  const std::string_view all[] = {
      c::rules_header_hash,     c::rules_signers_hash,     c::rules_directory_hash, c::rules_document_hash,
      c::dns_part_hash,         c::pq_key_id,              c::device_pq_seed,       c::ticket_join_key,
      c::recovery_code_key,     c::console_secret_hash,    c::run_as_password_seal, c::rules_header_signing,
      c::rules_seal_signing,    c::rules_claim_signing,    c::rules_pass_signing,   c::key_binding_signing,
      c::recovery_signing,      c::https_ask_signing,      c::release_signing,      c::release_channel_signing,
      c::audit_record_signing,  c::pq_proof_signing,       c::pq_proof_exporter_label,
      c::connection_map_exporter_label,
  };
  std::set<std::string> seen;
  for (auto text : all) {
    // Compare without the NUL of the signing prefixes: the text itself must differ.
    std::string body(text.substr(0, text.find('\0')));
    EXPECT_TRUE(seen.insert(body).second) << body;
    EXPECT_EQ(body.find('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel::crypto
