#pragma once
// A Markdown text as the blocks the editor's preview draws: paragraphs
// (headings and list items among them) made of styled spans, code blocks,
// rules and tables. CommonMark with tables, strikethrough and task lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop::files {

struct MarkdownSpan {
  std::string text;
  std::optional<std::string> link;
  bool bold = false, italic = false, strikethrough = false, code = false;
};

namespace markdown_block {
struct Paragraph {
  std::vector<MarkdownSpan> spans;
  std::string prefix;
  std::uint64_t list_depth = 0;
  bool in_quote = false;
  std::uint8_t heading = 0;
};
struct Code {
  std::string text;
};
struct Rule {};
struct Table {
  std::vector<std::vector<std::string>> rows;
};
}  // namespace markdown_block
using MarkdownBlock =
    std::variant<markdown_block::Paragraph, markdown_block::Code, markdown_block::Rule, markdown_block::Table>;

std::vector<MarkdownBlock> render_markdown_preview(std::string_view text);
// Markdown files by their name's ending.
bool is_markdown_name(std::string_view name);

}  // namespace quorvel::desktop::files
