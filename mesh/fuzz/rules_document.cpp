// Feeds arbitrary bytes to the readers of a rules document and of a
// directory of people: every input ends in a value or one of their failure
// texts, within the readers' size limits; a document that reads writes again
// into bytes that read to the same document.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "mesh/rules/document_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::mesh::rules;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto document = read_rules_document(bytes)) {
    const auto again = write_rules_document(*document, bytes);
    auto reread = read_rules_document(again);
    if (!reread || !(*reread == *document)) std::abort();
  }
  (void)read_directory(bytes);
  (void)lacks_parts_of(bytes, bytes);
  return 0;
}
