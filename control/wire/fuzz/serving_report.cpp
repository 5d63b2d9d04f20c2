// What machines report to serve over HTTPS, and the texts checked beside it:
// the report's bytes are read and checked, and the same input is taken as a
// front's `to`, a sign-in return address and a release target name. None of
// them may crash; what reads must read again the same.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "control/store/serving_record.hpp"
#include "control/wire/serving_checks.hpp"
#include "mesh/rules/fronts.hpp"
#include "proto/body.hpp"
#include "proto/release_signatures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto read = store::decode_serving(bytes)) {
    auto problem = wire::check_serving(read->value);
    auto again = store::decode_serving(proto::encode_body(read->value));
    if (!again || !(again->value == read->value) || !again->rest.empty()) std::abort();
    if (wire::check_serving(again->value) != problem) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)mesh::rules::check_host_port(text);
  if (wire::is_app_return_address(text, 0) && !text.starts_with("http://127.0.0.1:")) std::abort();
  if (proto::is_target_name(text) && (text.empty() || text.size() > proto::max_target_chars)) std::abort();
  return 0;
}
