// Feeds arbitrary bytes to the editor's Markdown preview as a file's text,
// and the same bytes as one character reference. No input may crash or
// hang, and a reference decodes to valid UTF-8 or stays as written.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "desktop/files/markdown_entities.hpp"
#include "desktop/files/markdown_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)desktop::files::render_markdown_preview(text);
  const std::string decoded = desktop::files::decode_entity(text);
  if (decoded != text && utf8_lossy(decoded) != decoded) std::abort();
  return 0;
}
