// Reports of devices about themselves, decoded and cleaned as the server
// stores them: every cleaned text keeps within its limit, holds no control
// character, ends on a character boundary, and cleaning twice changes nothing.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/clean_text.hpp"
#include "control/store/report_cleaning.hpp"
#include "proto/body.hpp"

namespace {

using namespace quorvel;

// The limit counts bytes. The second check cleans the text again: anything that clean_text would
// still remove or cut makes the result differ and aborts, which the fuzzer records as a crash.
void expect_clean(const std::string& text, std::size_t limit) {
  if (text.size() > limit) std::abort();
  if (clean_text(text, limit) != text) std::abort();
}

}  // namespace

// The first byte picks the kind of message and the rest is its body: 7 % 3 is 1, so a leading 7
// tests a Half. Empty input has no byte to pick with. A body that does not decode is passed over.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto info = proto::decode_body<proto::DeviceInfo>(input)) {
        const auto cleaned = store::clean_device_info(*info);
        for (const auto* t : {&cleaned.hostname, &cleaned.os, &cleaned.arch, &cleaned.version})
          expect_clean(*t, store::max_device_text_bytes);
      }
      break;
    case 1:
      if (auto half = proto::decode_body<proto::Half>(input)) {
        const auto cleaned = store::clean_half(*half);
        // Only a relayed way carries a text to clean; a half with another way must come back
        // unchanged.
        if (auto* relayed = std::get_if<proto::way::Relayed>(&cleaned.way))
          expect_clean(relayed->relay, store::max_relay_text_bytes);
        else if (!(cleaned == *half))
          std::abort();
      }
      break;
    default:
      if (auto report = proto::decode_body<proto::Report>(input)) {
        const auto cleaned = store::clean_run_as_report(*report);
        // Cleaning may shorten the list of accounts but must leave the report's time alone.
        if (cleaned.accounts.size() > store::max_reported_accounts || cleaned.time_ms != report->time_ms) std::abort();
        for (const auto& a : cleaned.accounts) {
          expect_clean(a.name, store::max_account_name_bytes);
          if (a.problem) expect_clean(*a.problem, store::max_report_problem_bytes);
        }
        if (cleaned.problem) expect_clean(*cleaned.problem, store::max_report_problem_bytes);
      }
      break;
  }
  return 0;
}
