// The HTTPS front's state records read from any text: the readers never
// crash, and a list of fronts they accept, written back in the daemon's own
// form, reads again as the same list.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/front_choice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorvel::daemon::serving_from_json(text);
  auto fronts = quorvel::daemon::fronts_from_json(text);
  if (!fronts) return 0;
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  for (const auto& front : *fronts) written.push_back(quorvel::daemon::front_to_json(front));
  auto again = quorvel::daemon::fronts_from_json(written.dump(2));
  if (!again || *again != *fronts) std::abort();
  return 0;
}
