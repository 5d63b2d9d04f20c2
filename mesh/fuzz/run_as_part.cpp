// Feeds arbitrary bytes to the reader of the accounts for commands, as a
// machine gets them from the signed rules or the control plane: every input
// ends in a checked policy or the one refusal, and a policy that reads
// writes into bytes that read to the same policy.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "mesh/rules/run_as.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::mesh::rules;
  const std::span<const std::uint8_t> bytes(data, size);
  auto policy = decode_run_as_part(bytes);
  if (!policy) {
    if (!policy.error().text().starts_with(run_as_unreadable)) std::abort();
    return 0;
  }
  if (!check_run_as_settings(*policy)) std::abort();
  auto again = decode_run_as_part(encode_run_as_part(*policy));
  if (!again || !(*again == *policy)) std::abort();
  return 0;
}
