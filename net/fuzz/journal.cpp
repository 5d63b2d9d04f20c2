// The helper's journal as the next start reads it, whatever the file holds:
// what reads as records must write out and read back equal.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::net;
  auto changes = parse_journal_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!changes) return 0;
  auto again = parse_journal_json(journal_json(*changes));
  // A path that is not UTF-8 cannot be written; everything else comes back.
  if (!again || *again != *changes) std::abort();
  (void)strip_marks(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
