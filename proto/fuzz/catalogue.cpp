// Decodes arbitrary bytes as one of the catalogue's top-level messages and
// records, picked by the first byte. Whatever decodes must show as a
// diagnostic text, encode, and decode again to an equal value that encodes
// to the same bytes. DNS settings reorder and drop parts on their first
// pass through the wire form (records sorted, search domains regrouped,
// "older" settings emptied), so for them the check starts after one pass.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "proto/access.hpp"
#include "proto/address.hpp"
#include "proto/body.hpp"
#include "proto/diag.hpp"
#include "proto/dns_msg.hpp"
#include "proto/dns_settings.hpp"
#include "proto/half.hpp"
#include "proto/helper_msg.hpp"
#include "proto/https_msg.hpp"
#include "proto/join_ticket.hpp"
#include "proto/signed_rules.hpp"
#include "proto/subnet_msg.hpp"
#include "proto/trust_msg.hpp"
#include "proto/update_msg.hpp"

namespace {

using namespace quorvel::proto;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void broken() { std::abort(); }

template <class T>
void check_stable(const T& value) {
  Bytes once = encode_body(value);
  auto again = decode_body<T>(once);
  if (!again || !(*again == value)) broken();
  if (encode_body(*again) != once) broken();
}

template <class T, bool exact = true>
void run(std::span<const std::uint8_t> input) {
  auto value = decode_body<T>(input);
  if (!value) return;
  (void)diag_text(*value);
  (void)diag_text_multi_line(*value);
  if constexpr (exact) {
    check_stable(*value);
  } else {
    auto settled = decode_body<T>(encode_body(*value));
    if (!settled) broken();
    check_stable(*settled);
  }
}

void run_ticket(std::span<const std::uint8_t> input) {
  auto ticket = decode_join_ticket(input);
  if (!ticket) return;
  (void)diag_text(*ticket);
  Bytes once = encode_join_ticket(*ticket);
  auto again = decode_join_ticket(once);
  if (!again || !(*again == *ticket) || encode_join_ticket(*again) != once) broken();
}

using Runner = void (*)(std::span<const std::uint8_t>);
constexpr Runner runners[] = {
    run<Ports>,
    run<Subnet>,
    run<Map>,
    run<Rule>,
    run<Half>,
    run<ConnectionMap>,
    run<std::vector<ReportNowAnswer>>,
    run<TrustState>,
    run<TicketTrust>,
    run_ticket,
    run<dns::DnsSettings, false>,
    run<dns::DnsRequest, false>,
    run<dns::DnsAnswer, false>,
    run<SubnetRequest>,
    run<SubnetAnswer>,
    run<UpdateRequest>,
    run<UpdateAnswer>,
    run<TrustRequest>,
    run<TrustAnswer>,
    run<HttpsRequest>,
    run<HttpsAnswer>,
    run<HelperRequest>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t count = sizeof(runners) / sizeof(runners[0]);
  runners[data[0] % count](std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}
